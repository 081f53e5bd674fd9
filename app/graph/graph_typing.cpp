// Typing of a graph document: the generic value of the YAML file read into GraphConfig, member
// by member and section by section, with strict keys.
#include "app/graph/graph_typing.hpp"

#include <array>
#include <string_view>

#include "app/event/filter.hpp"
#include "app/graph/member_sides.hpp"
#include "base/record/record_messages.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/json/json.hpp"
#include "base/error/try.hpp"

namespace tessaloom {

namespace {

using namespace base::record_vocabulary;

// Types a generic document value into GraphConfig through constant field tables, each row pairing
// a key with its presence and with the reader that fills one struct member. parse_graph_config
// runs the graph table, whose `members` row leads to read_members, which calls parse_member for
// each entry; that picks a member table by the `kind` tag. The `events` row leads through nested
// specs down to read_matcher. Errors travel up as message text, and the first one ends the
// reading. graph_record_keys lists accepted keys from the same tables, so a new row shows up there
// too.
constexpr std::array<FieldSpec<VantorelMember>, 12> kVantorelFields = {{
    {"base_config", Presence::required, into<&VantorelMember::base_config, base::read_text>},
    {"persona", Presence::optional, into<&VantorelMember::persona, read_opt_text>},
    {"task", Presence::optional, into<&VantorelMember::task, read_opt_text>},
    {"agent", Presence::required, into<&VantorelMember::agent, read_agent_side>},
    {"judge", Presence::required, into<&VantorelMember::judge, read_judge_field>},
    {"judge_settings", Presence::optional,
     into<&VantorelMember::judge_settings, read_settings_map>},
    {"mode", Presence::required, into<&VantorelMember::mode, base::read_text>},
    {"max_turns", Presence::optional,
     into<&VantorelMember::max_turns, base::read_optional<base::read_u32>>},
    {"dir", Presence::optional, into<&VantorelMember::dir, read_opt_path>},
    {"schedule", Presence::optional, into<&VantorelMember::schedule, read_optional_schedule>},
    {"background", Presence::optional,
     into<&VantorelMember::background, base::read_optional<base::read_bool>>},
    {"deps", Presence::optional, into<&VantorelMember::deps, base::read_text_list>},
}};
// Both parse_member and graph_record_keys use this spec, so the keys that are read and the keys
// that are listed come from one table.
constexpr RecordSpec<VantorelMember> kVantorelSpec{"struct VantorelMember", kVantorelFields,
                                                   SurplusForm::elements_in_sequence};

// The array size is written by hand: a row too many does not compile, but a size raised without a
// new row leaves an empty entry at the end. `kind` has no row because parse_member deals with the
// tag itself.
constexpr std::array<FieldSpec<BridlewickMember>, 8> kBridlewickFields = {{
    {"bridlewick_config", Presence::required,
     into<&BridlewickMember::bridlewick_config, base::read_text>},
    {"persona", Presence::optional, into<&BridlewickMember::persona, read_opt_text>},
    {"task", Presence::optional, into<&BridlewickMember::task, read_opt_text>},
    {"dir", Presence::optional, into<&BridlewickMember::dir, read_opt_path>},
    {"schedule", Presence::optional, into<&BridlewickMember::schedule, read_optional_schedule>},
    {"background", Presence::optional,
     into<&BridlewickMember::background, base::read_optional<base::read_bool>>},
    {"pre_turn", Presence::optional, into<&BridlewickMember::pre_turn, read_pre_turns>},
    {"deps", Presence::optional, into<&BridlewickMember::deps, base::read_text_list>},
}};
constexpr RecordSpec<BridlewickMember> kBridlewickSpec{"struct BridlewickMember", kBridlewickFields,
                                                       SurplusForm::elements_in_sequence};

// The order is a contract with parse_member, which takes index 0 as VantorelMember and anything
// else as BridlewickMember. A third kind needs a new branch there as well as a word here.
constexpr std::array<std::string_view, 2> kMemberKinds = {"vantorel", "bridlewick"};

// Which record a kind value names: 0 for vantorel, 1 for bridlewick.
std::expected<std::size_t, std::string> member_kind_index(const base::Json& kind) {
  // The type is checked before the string reference is taken below, so a number or null as kind
  // gives a type message and never reaches get_ref.
  if (!kind.is_string())
    return std::unexpected(base::invalid_type_message(kind, "variant identifier"));
  const auto& word = kind.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kMemberKinds.size(); ++i) {
    // The match is exact and case-sensitive: "bridlewick" gives 1, while "Bridlewick" falls
    // through to the unknown variant message.
    if (word == kMemberKinds[i]) return i;
  }
  return std::unexpected(base::unknown_variant_message(word, kMemberKinds));
}

// Shared by both kinds so that the two record types end in the same Member variant. Only the
// message of a record error is kept, because parse_member reports plain text.
template <class R>
std::expected<Member, std::string> read_member_record(const base::Json& value,
                                                      const RecordSpec<R>& spec,
                                                      const base::RecordOptions& options) {
  auto record = base::read_record(base::ValueRef(value), spec, options);
  if (!record) return std::unexpected(std::move(record.error().message));
  return Member(std::move(*record));
}

// Reads the `members` mapping one entry at a time through parse_member. The first bad member fails
// the whole section, and its text is wrapped by v.error to become a record error again. An empty
// mapping is accepted here; validate_graph is what refuses a graph without members.
RecordResult<std::map<std::string, Member>> read_members(const base::ValueRef& v) {
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  std::map<std::string, Member> members;
  for (const auto& entry : v.json().items()) {
    auto member = parse_member(entry.value());
    if (!member) return std::unexpected(v.error(std::move(member.error())));
    members.insert_or_assign(entry.key(), std::move(*member));
  }
  return members;
}

// `members` and `events` are read by functions of this program, the first defined above and the
// second declared in the header and defined further down. The remaining rows use general readers.
constexpr std::array<FieldSpec<GraphConfig>, 6> kGraphFields = {{
    {"version", Presence::required, into<&GraphConfig::version, base::read_u32>},
    {"name", Presence::required, into<&GraphConfig::name, base::read_text>},
    {"env", Presence::optional, into<&GraphConfig::env, base::read_text_map>},
    {"personas", Presence::optional, into<&GraphConfig::personas, read_opt_path>},
    {"events", Presence::optional, into<&GraphConfig::events, read_events_section>},
    {"members", Presence::required, into<&GraphConfig::members, read_members>},
}};
constexpr RecordSpec<GraphConfig> kGraphSpec{"struct GraphConfig", kGraphFields,
                                             SurplusForm::fewer_elements_in_array};

}  // namespace

// Settles the kind first and reads the fields second, so a wrong or absent kind is reported before
// any fault in the other keys. Mapping and sequence differ only in where the kind sits and in what
// the record reader must pass over.
std::expected<Member, std::string> parse_member(const base::Json& value) {
  // Starting from the missing-field error covers two cases without their own branch: a mapping
  // with no `kind` key and an empty sequence both leave it untouched.
  std::expected<std::size_t, std::string> kind =
      std::unexpected(base::missing_field_message("kind"));
  base::RecordOptions options;
  if (value.is_object()) {
    if (const auto found = value.find("kind"); found != value.end()) {
      kind = member_kind_index(*found);
    }
    // The member tables have no `kind` row and keys are strict, so the tag has to be named as one
    // to pass over; otherwise it would count as an unknown key.
    options.skip_key = "kind";
  } else if (value.is_array()) {
    if (!value.empty()) kind = member_kind_index(value[0]);
    // Element 0 is the kind, so the record's own fields begin at element 1.
    options.sequence_offset = 1;
  } else {
    return std::unexpected(base::invalid_type_message(value, "internally tagged enum Member"));
  }
  // Leaves with the kind's error, if there is one. The dereference on the next line relies on
  // this.
  BASE_TRY_VOID(kind);
  if (*kind == 0) return read_member_record(value, kVantorelSpec, options);
  return read_member_record(value, kBridlewickSpec, options);
}

std::expected<GraphConfig, std::string> parse_graph_config(const base::Json& document) {
  auto graph = base::read_record(base::ValueRef(document), kGraphSpec);
  if (!graph) return std::unexpected(std::move(graph.error().message));
  return std::move(*graph);
}

// Uses the reader that the `version` row uses, so a number given elsewhere is accepted or refused
// just as it would be inside a graph.
std::expected<std::uint32_t, std::string> value_to_u32(const base::Json& value) {
  auto number = base::read_u32(base::ValueRef(value));
  if (!number) return std::unexpected(std::move(number.error().message));
  return *number;
}

namespace {

using namespace base::record_vocabulary;

// The same reading as `--event-filter`'s, so a matcher is refused with the same words whether a
// graph or the command line gives it; the typing of a graph keeps only the text.
RecordResult<EventMatcher> read_matcher(const base::ValueRef& v) {
  // matcher_from_map gets the bare JSON value without its ValueRef, so the map check is made here,
  // where a type error can still be built from `v`.
  if (!v.json().is_object()) return std::unexpected(v.type_error("a map"));
  auto matcher = matcher_from_map(v.json());
  if (!matcher) return std::unexpected(v.error(std::move(matcher.error())));
  return std::move(*matcher);
}

// A named constant, so that the `include` and `exclude` rows share one reader.
constexpr auto read_matchers = base::read_list<read_matcher>;

constexpr std::array<FieldSpec<Filter>, 2> kFilterFields = {{
    {"include", Presence::optional, into<&Filter::include, read_matchers>},
    {"exclude", Presence::optional, into<&Filter::exclude, read_matchers>},
}};
constexpr RecordSpec<Filter> kFilterSpec{"struct Filter", kFilterFields,
                                         SurplusForm::fewer_elements_in_array};

// kFilterSpec is a template argument in this table, so it has to be declared before it. The
// optional reader keeps an absent filter distinct from an empty one.
constexpr std::array<FieldSpec<Events>, 1> kEventsFields = {{
    {"filter", Presence::optional,
     into<&Events::filter, base::read_optional<base::read_record_with<kFilterSpec>>>},
}};
constexpr RecordSpec<Events> kEventsSpec{"struct Events", kEventsFields,
                                         SurplusForm::fewer_elements_in_array};

}  // namespace

base::RecordResult<std::optional<Events>> read_events_section(const base::ValueRef& v) {
  return base::read_optional<base::read_record_with<kEventsSpec>>(v);
}

std::vector<base::RecordKeys> graph_record_keys() {
  // A member's mapping holds its tag `kind` beside its table's keys.
  const auto tagged = [](base::RecordKeys keys) {
    // Puts `kind` in front of the table's keys. The lambda takes its argument by value, so only
    // this copy changes.
    keys.keys.insert(keys.keys.begin(), "kind");
    return keys;
  };
  // The list runs from the graph to both member kinds, then the member sides, and last the events
  // section with its filter and matcher.
  std::vector<base::RecordKeys> out = {base::record_keys(kGraphSpec),
                                       tagged(base::record_keys(kVantorelSpec)),
                                       tagged(base::record_keys(kBridlewickSpec))};
  for (auto& keys : member_side_record_keys()) out.push_back(std::move(keys));
  out.push_back(base::record_keys(kEventsSpec));
  out.push_back(base::record_keys(kFilterSpec));
  // A matcher is read by matcher_from_map and has no field table here, so its keys come from
  // matcher_keys() and its record name is written out.
  out.push_back(base::RecordKeys{"struct EventMatcher", matcher_keys()});
  return out;
}

}  // namespace tessaloom
