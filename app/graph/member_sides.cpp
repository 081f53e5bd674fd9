// The sides of a two-party member (its worker and its supervisor) as the graph document gives
// them, typed strictly.
#include "app/graph/member_sides.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "judge/config/judge_config.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using namespace base::record_vocabulary;

// The argument lists of judges are read by the judge configuration's own list reader, so a
// graph and a judge configuration refuse the same values with the same words.
RecordResult<std::vector<std::string>> read_judge_text_list(const base::ValueRef& v) {
  // The list reader reports bare words; `v.error` turns them into the error type that the field
  // tables expect.
  auto list = vantorel::deserialize_text_list(v.json());
  if (!list) return std::unexpected(v.error(std::move(list.error())));
  return std::move(*list);
}

// The shape test has already made sure that `kind` is the text "llmlint".
RecordResult<LlmlintKind> read_llmlint_kind(const base::ValueRef& v) {
  // The type is tested before `get_ref`, which throws on a value that is not a string.
  if (!v.json().is_string() || v.json().get_ref<const std::string&>() != "llmlint") {
    return std::unexpected(v.error(
        fmt::format("unknown variant `{}`, expected `llmlint`", base::to_compact_json(v.json()))));
  }
  return LlmlintKind::llmlint;
}

// Each row ties a key to whether it must be present and to the reader that fills the field. A new
// key needs its own row, and the array size has to be raised with it.
constexpr std::array<FieldSpec<AgentSide>, 3> kAgentFields = {{
    {"bridlewick_config", Presence::required, into<&AgentSide::bridlewick_config, base::read_text>},
    {"model", Presence::optional, into<&AgentSide::model, read_opt_text>},
    {"stream", Presence::optional, into<&AgentSide::stream, base::read_bool>},
}};
constexpr RecordSpec<AgentSide> kAgentSpec{"struct AgentSide", kAgentFields,
                                           SurplusForm::elements_in_sequence};

// `start_after` stays an optional so that a missing value differs from 0. With `every` 60 at
// schema version 4, `first_delay` gives 60 when it is missing and 0 when it is written as 0.
constexpr std::array<FieldSpec<Schedule>, 3> kScheduleFields = {{
    {"every", Presence::required, into<&Schedule::every, base::read_u64>},
    {"start_after", Presence::optional,
     into<&Schedule::start_after, base::read_optional<base::read_u64>>},
    {"resettable", Presence::optional, into<&Schedule::resettable, base::read_bool>},
}};
constexpr RecordSpec<Schedule> kScheduleSpec{"struct Schedule", kScheduleFields,
                                             SurplusForm::elements_in_sequence};

// The command here goes through the general list reader, not the judge one, since a pre-turn is no
// part of a judge configuration.
constexpr std::array<FieldSpec<PreTurn>, 3> kPreTurnFields = {{
    {"command", Presence::required, into<&PreTurn::command, base::read_text_list>},
    {"label", Presence::optional, into<&PreTurn::label, read_opt_text>},
    {"timeout", Presence::optional, into<&PreTurn::timeout, base::read_optional<base::read_u64>>},
}};
constexpr RecordSpec<PreTurn> kPreTurnSpec{"struct PreTurn", kPreTurnFields,
                                           SurplusForm::elements_in_sequence};

// `bridlewick_config` is also the key by which `parse_judge_value` picks this shape, so on that
// path it is present and only its value can be refused.
constexpr std::array<FieldSpec<JudgeHarness>, 4> kHarnessFields = {{
    {"bridlewick_config", Presence::required,
     into<&JudgeHarness::bridlewick_config, base::read_text>},
    {"model", Presence::optional, into<&JudgeHarness::model, read_opt_text>},
    {"label", Presence::optional, into<&JudgeHarness::label, read_opt_text>},
    {"settings", Presence::optional, into<&JudgeHarness::settings, read_settings_map>},
}};
constexpr RecordSpec<JudgeHarness> kHarnessSpec{"struct JudgeHarness", kHarnessFields,
                                                SurplusForm::elements_in_sequence, false};

// `kind` is the one required key; the rest may be left out. `args` uses the judge list reader, as
// a command judge's `command` does.
constexpr std::array<FieldSpec<JudgeLlmlint>, 7> kLlmlintFields = {{
    {"kind", Presence::required, into<&JudgeLlmlint::kind, read_llmlint_kind>},
    {"config", Presence::optional,
     into<&JudgeLlmlint::config, base::read_optional<base::read_path_text>>},
    {"bin", Presence::optional, into<&JudgeLlmlint::bin, read_opt_text>},
    {"diff_base", Presence::optional, into<&JudgeLlmlint::diff_base, read_opt_text>},
    {"args", Presence::optional, into<&JudgeLlmlint::args, read_judge_text_list>},
    {"label", Presence::optional, into<&JudgeLlmlint::label, read_opt_text>},
    {"settings", Presence::optional, into<&JudgeLlmlint::settings, read_settings_map>},
}};
constexpr RecordSpec<JudgeLlmlint> kLlmlintSpec{"struct JudgeLlmlint", kLlmlintFields,
                                                SurplusForm::elements_in_sequence, false};

// `command` is tested last among the shape keys, so this table is used only for a mapping with
// neither `bridlewick_config` nor `kind`.
constexpr std::array<FieldSpec<JudgeCommand>, 3> kCommandFields = {{
    {"command", Presence::required, into<&JudgeCommand::command, read_judge_text_list>},
    {"label", Presence::optional, into<&JudgeCommand::label, read_opt_text>},
    {"settings", Presence::optional, into<&JudgeCommand::settings, read_settings_map>},
}};
constexpr RecordSpec<JudgeCommand> kCommandSpec{"struct JudgeCommand", kCommandFields,
                                                SurplusForm::elements_in_sequence, false};

// Types the whole mapping as one shape; errors go behind the shape's context words.
template <class R>
std::expected<JudgeSide, std::string> type_shape(const base::Json& value, const RecordSpec<R>& spec,
                                                 std::string_view context) {
  // `R` must be one of the alternatives of JudgeSide for the return below to convert. Only the
  // message of the record error is kept, because the callers put their own place, such as "judge
  // entry 2", in front of it.
  auto side = base::read_record(base::ValueRef(value), spec);
  if (!side) return std::unexpected(fmt::format("{}: {}", context, side.error().message));
  return JudgeSide(std::move(*side));
}

}  // namespace

// Chooses the shape by which key is present, then leaves all typing to that shape's table. The
// order of the tests matters: a mapping with both `kind: llmlint` and `command` is read as an
// llmlint side, and `bridlewick_config` wins over both.
std::expected<JudgeSide, std::string> parse_judge_value(const base::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(fmt::format("{} is not a mapping", base::to_compact_json(value)));
  }
  // Presence alone decides, so a null or mistyped `bridlewick_config` still selects the harness
  // shape and is judged by that shape's reader.
  if (value.contains("bridlewick_config")) {
    return type_shape(value, kHarnessSpec, "a harness side");
  }
  if (const auto kind = value.find("kind"); kind != value.end()) {
    if (!kind->is_string() || kind->get_ref<const std::string&>() != "llmlint") {
      // A string is shown bare and another value as JSON, so `kind: shell` and `kind: 3` both read
      // in the message much as they were written.
      const std::string shown =
          kind->is_string() ? kind->get<std::string>() : base::to_compact_json(*kind);
      return std::unexpected(fmt::format(
          "`kind: {}` names no judge shape: the graph spells a harness side by its "
          "`bridlewick_config` and a command side by its `command`, and `kind:` only ever says "
          "`llmlint`",
          shown));
    }
    return type_shape(value, kLlmlintSpec, "an llmlint side");
  }
  if (value.contains("command")) return type_shape(value, kCommandSpec, "a command side");
  // The keys found are listed to help spot a misspelt one: a mapping with `comand` and `label` is
  // reported as {comand, label}, and an empty mapping as {}.
  std::string keys;
  for (const auto& entry : value.items()) {
    if (!keys.empty()) keys += ", ";
    keys += entry.key();
  }
  return std::unexpected(fmt::format(
      "{{{}}} is none of the three judge shapes: a harness side names an `bridlewick_config`, an "
      "llmlint side says `kind: llmlint`, and a command side names a `command`",
      keys));
}

// A single mapping is shorthand for a list of one. An empty list passes here and gives no sides,
// while null or a scalar is refused at the end.
std::expected<std::vector<JudgeSide>, std::string> read_judge_sides(const base::Json& value) {
  std::vector<JudgeSide> sides;
  if (value.is_array()) {
    sides.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto side = parse_judge_value(value[i]);
      // Entries are counted from 1, as in the messages of the later judge checks, and the first
      // bad entry ends the reading.
      if (!side) return std::unexpected(fmt::format("judge entry {}: {}", i + 1, side.error()));
      sides.push_back(std::move(*side));
    }
    return sides;
  }
  if (value.is_object()) {
    auto side = parse_judge_value(value);
    // There is no entry number here because the document wrote no list.
    if (!side) return std::unexpected(fmt::format("judge: {}", side.error()));
    sides.push_back(std::move(*side));
    return sides;
  }
  return std::unexpected(fmt::format("judge: {} is neither one side nor a list of sides",
                                     base::to_compact_json(value)));
}

base::RecordResult<SettingsMap> read_settings_map(const base::ValueRef& v) {
  return base::read_value_map(v);
}

// Adapts `read_judge_sides`, which works on plain JSON and returns plain text errors, to the
// signature of a record field reader.
base::RecordResult<std::vector<JudgeSide>> read_judge_field(const base::ValueRef& v) {
  auto sides = read_judge_sides(v.json());
  if (!sides) return std::unexpected(v.error(std::move(sides.error())));
  return std::move(*sides);
}

base::RecordResult<AgentSide> read_agent_side(const base::ValueRef& v) {
  return base::read_record(v, kAgentSpec);
}

base::RecordResult<std::optional<Schedule>> read_optional_schedule(const base::ValueRef& v) {
  // Null has to be caught before the record is read, since it stands for no schedule at all,
  // whereas a mapping must at least give `every`.
  if (v.json().is_null()) return std::optional<Schedule>{};
  // On failure BASE_TRY returns the record's error from this function, so the line below sees only
  // a complete schedule.
  auto schedule = BASE_TRY(base::read_record(v, kScheduleSpec));
  return std::optional<Schedule>(schedule);
}

// The table is passed as a template argument, so it has to remain a compile-time constant.
base::RecordResult<std::vector<PreTurn>> read_pre_turns(const base::ValueRef& v) {
  return base::read_list<base::read_record_with<kPreTurnSpec>>(v);
}

// Gives the keys of all six record tables above. A table added to this file must be added here as
// well, or its keys will be absent from the result.
std::vector<base::RecordKeys> member_side_record_keys() {
  return {base::record_keys(kAgentSpec),   base::record_keys(kScheduleSpec),
          base::record_keys(kPreTurnSpec), base::record_keys(kHarnessSpec),
          base::record_keys(kLlmlintSpec), base::record_keys(kCommandSpec)};
}

}  // namespace tessaloom
