// The event filter: its matchers as the graph and the command line write them, and whether an
// event passes.
#include "app/event/filter.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/event/envelope.hpp"
#include "base/error/try.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/join.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "bus/bounds/wildcard.hpp"

namespace tessaloom {
namespace {

// Appends one entry of a compact object being written: a comma unless `first`, the key, a colon
// and the value as a string, or null when absent. Clears `first`.
void write_opt_str_entry(std::string& out, bool& first, std::string_view key,
                         const std::optional<std::string>& value) {
  if (!first) out.push_back(',');
  first = false;
  base::append_json_string(out, key);
  out.push_back(':');
  if (value) {
    base::append_json_string(out, *value);
  } else {
    out.append("null");
  }
}

// A dimension's name beside a pointer to its value. The pointer leads into the caller's matcher,
// so an entry must not outlive it.
struct NamedField {
  std::string_view name;
  const std::optional<std::string>* value;
};

// The six dimensions in their order; the names alone are what an unknown key is told to use.
constexpr std::array<std::string_view, 6> kDimensionNames{"phase", "run_id", "node",
                                                          "step",  "member", "persona"};
// Runs parallel to `kDimensionNames` and `kReachRules`: one index picks the name, the field and
// the rule. A change of order must be made in all three, or a value is read or judged under
// another dimension's name.
constexpr std::array<std::optional<std::string> MatchFields::*, 6> kDimensionFields{
    &MatchFields::phase, &MatchFields::run_id, &MatchFields::node,
    &MatchFields::step,  &MatchFields::member, &MatchFields::persona};

// The result points into `f`, so `f` must stay alive and in place while the array is used.
std::array<NamedField, 6> dimension_fields(const MatchFields& f) {
  std::array<NamedField, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {kDimensionNames[i], &(f.*kDimensionFields[i])};
  return out;
}

// Gives the writable field that `key` names, or null when it names no dimension. `source` and
// `kind` also give null, so the caller must deal with them first.
std::optional<std::string>* dimension_slot(MatchFields& fields, std::string_view key) {
  for (std::size_t i = 0; i < kDimensionNames.size(); ++i) {
    if (kDimensionNames[i] == key) return &(fields.*kDimensionFields[i]);
  }
  return nullptr;
}

// `source` or `kind`: absent and null are no value; a type error names the key.
std::expected<std::optional<std::string>, std::string> take_named_text(const base::Json& map,
                                                                       std::string_view key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    return std::unexpected(
        fmt::format("{}: {}", key, base::invalid_type_message(*found, "a string")));
  }
  return found->get<std::string>();
}

// A misspelt kind would otherwise be taken silently: an include of it keeps nothing, an exclude
// of it drops nothing.
bool matches_some_kind(std::string_view pattern) {
  // Tries the pattern against every kind name, and one match is enough.
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    if (quillmere::matches_wildcard(pattern, event_kind_name(static_cast<EventKind>(i)))) {
      return true;
    }
  }
  return false;
}

// Judges a matcher by itself, without the graph or the run. Blank values come first, then a
// matcher that names nothing, then a foreign `source`, then an impossible `kind`. Only the first
// objection is returned.
std::optional<std::string> check_matcher(const EventMatcher& matcher) {
  // A blank `source` counts as named and skips the blank test below. It is refused later because
  // it differs from `kEventSource`.
  bool named = matcher.source.has_value();
  std::vector<NamedField> tested{{"kind", &matcher.kind}};
  for (const auto& field : dimension_fields(matcher.fields)) tested.push_back(field);
  for (const auto& [name, value] : tested) {
    if (!value->has_value()) continue;
    if (base::is_blank(**value)) {
      return fmt::format(
          "`{0}` is empty, and nothing on the stream carries an empty {0} — omit the field to "
          "leave it unasked",
          name);
    }
    named = true;
  }
  if (!named) {
    return std::string(
        "a matcher naming no field matches every event — name at least one of `source`, `kind`, "
        "`phase`, `run_id`, `node`, `step`, `member`, `persona`");
  }
  // `source` is compared whole, not as a wildcard pattern, just as `event_matches` does. Only
  // `kind` takes a pattern.
  if (matcher.source && *matcher.source != kEventSource) {
    return fmt::format(
        "every event of this program has the `source` \"{}\", so {} matches none and this "
        "matcher matches no event",
        kEventSource, base::quote_debug_text(*matcher.source));
  }
  if (matcher.kind && !matches_some_kind(*matcher.kind)) {
    std::vector<std::string> kinds;
    for (std::size_t i = 0; i < kEventKindCount; ++i) {
      kinds.emplace_back(event_kind_name(static_cast<EventKind>(i)));
    }
    return fmt::format(
        "no event kind matches `kind` {}, so this matcher matches no event — the kinds are `{}`",
        base::quote_debug_text(*matcher.kind), base::join(kinds, "`, `"));
  }
  return std::nullopt;
}

// The objections a matcher's dimensions can meet in one run, each dimension with its own: the
// members and personas come from the graph, `phase`, `node` and `step` only from the run's
// `--label` pairs, and the run's id from its start.
using ReachRule = std::optional<std::string> (*)(std::string_view name, const std::string& value,
                                                 const FilterReach& reach);

// Joins with the inner backticks and adds the outer pair, so a and b become "`a`, `b`". An empty
// list would give two bare backticks.
std::string backticked(const std::vector<std::string>& names) {
  return "`" + base::join(names, "`, `") + "`";
}

// Serves `phase`, `node` and `step`, and takes the dimension's name to look for it among the
// labels. No label list at all means no objection can be made, whereas a list without the name is
// an objection.
std::optional<std::string> reach_of_label(std::string_view name, const std::string& value,
                                          const FilterReach& reach) {
  if (!reach.labels) return std::nullopt;
  const std::string* stamped = nullptr;
  for (const auto& [key, label] : *reach.labels) {
    // The search therefore runs to the end instead of stopping at the first hit. With `phase=a`
    // and then `phase=b`, `stamped` is b, and a matcher asking for a is refused.
    if (key == name) stamped = &label;  // a later pair of the same key replaces the earlier
  }
  if (stamped == nullptr) {
    return fmt::format(
        "no event of this program carries `{0}`, so this matcher matches no event — only a "
        "`--label {0}=...` of the run would stamp it on every event",
        name);
  }
  if (*stamped == value) return std::nullopt;
  return fmt::format(
      "every event of this run carries `{}` {} from its `--label`, so {} matches none and this "
      "matcher matches no event",
      name, base::quote_debug_text(*stamped), base::quote_debug_text(value));
}

// Objects to whatever value it is given, so naming `run_id` in a matcher fails this check every
// time.
std::optional<std::string> reach_of_run_id(std::string_view, const std::string& value,
                                           const FilterReach&) {
  return fmt::format(
      "a run's id is made when the run starts, so no run this filter is given to has the "
      "`run_id` {} and this matcher matches no event",
      base::quote_debug_text(value));
}

// Compares the name exactly, without wildcards, as `event_matches` compares dimensions.
std::optional<std::string> reach_of_member(std::string_view, const std::string& value,
                                           const FilterReach& reach) {
  if (std::find(reach.members.begin(), reach.members.end(), value) != reach.members.end()) {
    return std::nullopt;
  }
  return fmt::format(
      "no member of this graph is named {}, so this matcher matches no event — the members are {}",
      base::quote_debug_text(value), backticked(reach.members));
}

std::optional<std::string> reach_of_persona(std::string_view, const std::string& value,
                                            const FilterReach& reach) {
  if (std::find(reach.personas.begin(), reach.personas.end(), value) != reach.personas.end()) {
    return std::nullopt;
  }
  // Handled apart, because the message below would otherwise end in an empty list of personas.
  if (reach.personas.empty()) {
    return fmt::format(
        "no member of this graph runs under a persona, so no event carries the `persona` {} and "
        "this matcher matches no event",
        base::quote_debug_text(value));
  }
  return fmt::format(
      "no member of this graph runs under the persona {}, so this matcher matches no event — the "
      "personas are {}",
      base::quote_debug_text(value), backticked(reach.personas));
}

// In the order of the dimensions.
constexpr std::array<ReachRule, 6> kReachRules{reach_of_label, reach_of_run_id, reach_of_label,
                                               reach_of_label, reach_of_member, reach_of_persona};

// The first matcher, `include` before `exclude` and each list in order, to which `objection`
// objects, as "{list}[{index}] {matcher}: {why}".
template <class Objection>
std::optional<std::string> first_objection(const Filter& filter, const Objection& objection) {
  const std::pair<std::string_view, const std::vector<EventMatcher>*> lists[] = {
      {"include", &filter.include}, {"exclude", &filter.exclude}};
  for (const auto& [list_name, matchers] : lists) {
    for (std::size_t i = 0; i < matchers->size(); ++i) {
      const auto& matcher = (*matchers)[i];
      // The objection is a callable that gives a reason or nothing. The first reason ends the
      // search, so a user with two faulty matchers sees the second only after mending the first. A
      // result reads like `exclude[1] {"member":"a"}: ...`, with the index counted from 0.
      if (auto why = objection(matcher)) {
        return fmt::format("{}[{}] {}: {}", list_name, i, matcher_compact_form(matcher), *why);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Builds a matcher from an object and checks only key names and value types. Blank values and
// matchers that name nothing pass here and are left to `check_event_filter`. Faults in `source`
// and `kind` are reported before those of other keys, wherever they stand in the map.
std::expected<EventMatcher, std::string> matcher_from_map(const base::Json& map) {
  EventMatcher matcher;
  auto source = BASE_TRY(take_named_text(map, "source"));
  matcher.source = std::move(source);
  auto kind = BASE_TRY(take_named_text(map, "kind"));
  matcher.kind = std::move(kind);
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& key = it.key();
    if (key == "source" || key == "kind") continue;
    auto* slot = dimension_slot(matcher.fields, key);
    if (slot == nullptr) {
      // Every key a matcher takes is named, `source` and `kind` too: they are read first, but a
      // misspelling of them lands here like any other.
      const auto keys = matcher_keys();
      return std::unexpected(base::unknown_field_message(key, keys));
    }
    // Null leaves the dimension unasked, as if the key were absent. The key is checked before the
    // value, so an unknown key is refused even when its value is null.
    if (it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(base::invalid_type_message(*it, "a string"));
    *slot = it->get<std::string>();
  }
  return matcher;
}

// The views point at string literals, so they stay valid after the vector is gone.
std::vector<std::string_view> matcher_keys() {
  std::vector<std::string_view> keys = {"source", "kind"};
  keys.insert(keys.end(), kDimensionNames.begin(), kDimensionNames.end());
  return keys;
}

// Leaves unset dimensions out instead of writing null. `event_matches` looks values up by the same
// names.
base::Json dimensions_to_value(const MatchFields& fields) {
  base::Json out = base::Json::object();
  for (const auto& [name, value] : dimension_fields(fields)) {
    if (value->has_value()) out[std::string(name)] = **value;
  }
  return out;
}

// Writes the set fields only, `source` and `kind` first and then the dimensions in table order, as
// in `{"kind":"turn-started","member":"a"}`. A matcher with nothing set gives `{}`.
std::string matcher_compact_form(const EventMatcher& matcher) {
  std::string out = "{";
  bool first = true;
  const auto entry = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) write_opt_str_entry(out, first, key, value);
  };
  entry("source", matcher.source);
  entry("kind", matcher.kind);
  for (const auto& [name, value] : dimension_fields(matcher.fields)) entry(name, *value);
  out.push_back('}');
  return out;
}

// Needs nothing but the filter, so it can run before a graph is known. A filter without matchers
// passes.
std::optional<std::string> check_event_filter(const Filter& filter) {
  return first_objection(filter, check_matcher);
}

// Asks whether the named dimensions can occur in this graph and run. It does not look at `source`
// or `kind`, which `check_event_filter` judges, so passing one check says nothing about the other.
std::optional<std::string> check_filter_reach(const Filter& filter, const FilterReach& reach) {
  return first_objection(filter, [&](const EventMatcher& matcher) -> std::optional<std::string> {
    const auto fields = dimension_fields(matcher.fields);
    for (std::size_t d = 0; d < fields.size(); ++d) {
      if (!fields[d].value->has_value()) continue;
      // The index picks the rule: `member` is dimension 4 and so goes to `reach_of_member`. The
      // first dimension that meets an objection speaks for the whole matcher.
      if (auto why = kReachRules[d](fields[d].name, **fields[d].value, reach)) return why;
    }
    return std::nullopt;
  });
}

// Every field that is set must agree, and unset fields ask nothing. A matcher with no field set
// would therefore match every event, which is why `check_matcher` refuses it.
bool event_matches(const EventMatcher& matcher, std::string_view source, std::string_view kind_name,
                   const base::Json& dimensions) {
  if (matcher.source && *matcher.source != source) return false;
  if (matcher.kind && !quillmere::matches_wildcard(*matcher.kind, kind_name)) return false;
  for (const auto& [name, value] : dimension_fields(matcher.fields)) {
    if (!value->has_value()) continue;
    const auto it = dimensions.find(name);
    // An event that lacks the dimension, or holds something other than a string there, fails the
    // matcher. A matcher for member a does not match an event that carries no member.
    if (it == dimensions.end() || !it->is_string()) return false;
    if (it->get_ref<const std::string&>() != **value) return false;
  }
  return true;
}

// Exclusion wins: an event matched by both lists is dropped. Within a list one matching matcher is
// enough, so the matchers are alternatives while the fields inside each must all hold.
bool filter_keeps(const Filter& filter, std::string_view source, std::string_view kind_name,
                  const base::Json& dimensions) {
  if (filter.empty()) return true;
  for (const auto& matcher : filter.exclude) {
    if (event_matches(matcher, source, kind_name, dimensions)) return false;
  }
  // With no include list, whatever the excludes did not drop is kept.
  if (filter.include.empty()) return true;
  for (const auto& matcher : filter.include) {
    if (event_matches(matcher, source, kind_name, dimensions)) return true;
  }
  // Once an include list exists, an event that none of its matchers match is dropped.
  return false;
}

}  // namespace tessaloom
