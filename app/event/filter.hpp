#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_fwd.hpp"

namespace tessaloom {

// The dimension values one matcher asks for; each unset one asks nothing.
struct MatchFields {
  std::optional<std::string> phase;
  std::optional<std::string> run_id;
  std::optional<std::string> node;
  std::optional<std::string> step;
  std::optional<std::string> member;
  std::optional<std::string> persona;

  bool operator==(const MatchFields&) const = default;
};

// One matcher of a filter: the envelope's source, a `*` pattern over the kind name, and the
// dimensions.
struct EventMatcher {
  std::optional<std::string> source;
  std::optional<std::string> kind;
  MatchFields fields;

  bool operator==(const EventMatcher&) const = default;
};

// The event filter: exclusion wins over inclusion; both lists empty keep every event.
struct Filter {
  std::vector<EventMatcher> include;
  std::vector<EventMatcher> exclude;

  bool empty() const { return include.empty() && exclude.empty(); }
  bool operator==(const Filter&) const = default;
};

// One matcher read from a mapping already read whole, by every reader of filter documents:
// `source` and then `kind` are taken out first, wherever they stand ("{key}: " before a type
// error), the remaining keys are read as dimensions; null is absent. Gives the refusal text.
std::expected<EventMatcher, std::string> matcher_from_map(const base::Json& map);

// The keys a matcher may hold: `source`, `kind`, then the six dimensions in their order.
std::vector<std::string_view> matcher_keys();

// The set dimensions as string entries, in the order phase, run_id, node, step, member, persona.
base::Json dimensions_to_value(const MatchFields& fields);

// The matcher as compact JSON holding only its set fields: source, kind, then the dimensions.
std::string matcher_compact_form(const EventMatcher& matcher);

// Nothing when the filter is usable, else the first objection as "{list}[{index}] {matcher}:
// {why}".
std::optional<std::string> check_event_filter(const Filter& filter);

// What the events of one run can carry, as far as it is known before the run starts: the members
// of its graph, the persona labels they run under and the run's own `--label` pairs, in order
// (none when the check stands for any run of the graph, whose labels it cannot know).
struct FilterReach {
  std::vector<std::string> members;
  std::vector<std::string> personas;
  std::optional<std::vector<std::pair<std::string, std::string>>> labels;
};

// Nothing when every matcher of a filter that passed `check_event_filter` can match some event of
// a run that `reach` describes (without the run's labels, any `phase`, `node` or `step` can be
// some run's label); else the first that cannot, as "{list}[{index}] {matcher}: {why}".
// A matcher that can match nothing empties the run's output and events.jsonl (an include) or
// drops nothing it was meant to (an exclude), without a word.
std::optional<std::string> check_filter_reach(const Filter& filter, const FilterReach& reach);

// Whether the matcher matches an event of `source` and kind `kind_name` whose dimension object
// is `dimensions`.
bool event_matches(const EventMatcher& matcher, std::string_view source, std::string_view kind_name,
                   const base::Json& dimensions);

// The keep-or-drop decision for one event: an `exclude` match drops it; otherwise it is kept when
// `include` is empty or one of its matchers matches.
bool filter_keeps(const Filter& filter, std::string_view source, std::string_view kind_name,
                  const base::Json& dimensions);

}  // namespace tessaloom
