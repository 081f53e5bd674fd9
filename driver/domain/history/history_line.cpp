// A history session file's lines: the run and event records, their compact JSON, their tolerant
// record tables, and the rules that tie a run line's fields to its schema version.
#include "driver/domain/history/history_line.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error/try.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/compact_object.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/names/history_labels.hpp"

namespace bridlewick {
namespace {
using namespace base::record_vocabulary;

// The keys are written by hand here, so their names and order have to be kept in step with
// kEventFields, which reads them back.
std::string serialize_event(const HistoryEventLine& e) {
  std::string out;
  out.reserve(128);
  base::CompactObject o(out);
  o.text("type", "event");
  o.text("schema_version", e.schema_version);
  o.text("run_id", e.run_id);
  o.text("harness", e.harness);
  o.text_if("variant", e.variant);
  o.text_if("harness_id", e.harness_id);
  // The event is already JSON text, so it goes in raw; writing it as text would turn the object
  // into a quoted string.
  o.raw("event", action_event_to_json(e.event));
  if (e.session_name) o.text("session_name", e.session_name->text());
  o.close();
  return out;
}

// One bad label refuses the whole map. The error is raised on the labels value itself, not on the
// single entry.
RecordResult<HistoryLabels> read_labels(const ValueRef& v) {
  auto labels = base::read_text_map(v);
  if (!labels) return labels;
  for (const auto& [key, text] : *labels) {
    if (auto error = check_history_label(key, text)) return std::unexpected(v.error(*error));
  }
  return labels;
}

RecordResult<std::optional<std::string>> read_error_text(const ValueRef& v) {
  auto text = read_opt_text(v);
  // The first test passes on a failed read, the second an absent value; neither has any text to
  // measure.
  if (!text || !*text) return text;
  // The limit counts characters, not bytes: 2048 two-byte characters take 4096 bytes and still
  // fit. Empty text is refused, so "no error" has to be an absent value.
  const std::size_t chars = base::utf8_char_count(**text);
  if (chars == 0 || chars > kHistoryErrorMaxChars) {
    return std::unexpected(
        v.error(fmt::format("must be non-empty and at most {} characters", kHistoryErrorMaxChars)));
  }
  return text;
}

RecordResult<std::optional<SessionName>> read_session_name(const ValueRef& v) {
  // The name's own parser works on the raw JSON; its message is wrapped through the value
  // reference so that it becomes a record error like those of the other field readers.
  auto name = deserialize_session_name(v.json());
  if (!name) return std::unexpected(v.error(std::move(name.error())));
  return std::move(*name);
}

// These readers are constants so that they can be passed as template arguments to `into`. The word
// table is a reference parameter and therefore must have static storage.
template <class E, const auto& Words>
constexpr auto read_word = base::read_enum_in_order<E, Words>;
template <class E, const auto& Words>
constexpr auto read_opt_word = base::read_optional<base::read_enum_in_order<E, Words>>;
constexpr auto read_opt_u128 = base::read_optional<read_u128>;

using R = HistoryRunRecord;
using Write = void (*)(base::CompactObject& o, std::string_view key, const R& r);

// Writes a member of the run line in one of the compact object's forms (always written, written
// when present, or written as null when absent).
template <auto Form, auto Member>
void write_as(base::CompactObject& o, std::string_view key, const R& r) {
  (o.*Form)(key, r.*Member);
}
// Each of these names one writer method so it can be a template argument of write_as. The method
// must not be overloaded, since `auto` could not then tell which one is meant.
constexpr auto kText = &base::CompactObject::text;
constexpr auto kTextIf = &base::CompactObject::text_if;
constexpr auto kTextOrNull = &base::CompactObject::text_or_null;
constexpr auto kU128If = &base::CompactObject::u128_if;

// One key of a run line: how it is read (with whether it must be there) and how it is written.
// The table's order is the written key order after "type".
struct RunField {
  // The name in this half is also the key that serialize_run writes, so reading and writing share
  // one spelling.
  FieldSpec<R> read;
  Write write;
};

// The size is spelled out, and an array with fewer entries than its size still compiles: the
// missing ones would hold null write pointers, which serialize_run would call. Change the number
// together with the entries. New fields belong at the end, because the positional form depends on
// the order.
constexpr std::array<RunField, 31> kRunTable{{
    {{"schema_version", Presence::required, into<&R::schema_version, base::read_text>},
     write_as<kText, &R::schema_version>},
    {{"history_id", Presence::required, into<&R::history_id, read_history_uuid>},
     write_as<kText, &R::history_id>},
    {{"session", Presence::required, into<&R::session, base::read_text>},
     write_as<kText, &R::session>},
    {{"name", Presence::required, into<&R::name, base::read_text>}, write_as<kText, &R::name>},
    {{"labels", Presence::optional, into<&R::labels, read_labels>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       // Empty labels leave no key, which is why the reading half marks the key as optional.
       if (!r.labels.empty()) write_history_labels(o, key, r.labels);
     }},
    {{"project", Presence::required, into<&R::project, base::read_text>},
     write_as<kText, &R::project>},
    {{"timestamp", Presence::required, into<&R::timestamp, base::read_text>},
     write_as<kText, &R::timestamp>},
    {{"harness", Presence::required, into<&R::harness, base::read_text>},
     write_as<kText, &R::harness>},
    {{"variant", Presence::optional, into<&R::variant, read_opt_text>},
     write_as<kTextIf, &R::variant>},
    {{"harness_id", Presence::optional, into<&R::harness_id, read_opt_text>},
     write_as<kTextIf, &R::harness_id>},
    {{"model", Presence::optional, into<&R::model, read_opt_text>},
     write_as<kTextOrNull, &R::model>},
    {{"observed_model", Presence::optional, into<&R::observed_model, read_opt_text>},
     write_as<kTextIf, &R::observed_model>},
    {{"prompt", Presence::required, into<&R::prompt, base::read_text>},
     write_as<kText, &R::prompt>},
    {{"permission_mode", Presence::required,
      into<&R::permission_mode, read_word<PermissionMode, kPermissionModeNames>>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       o.text(key, permission_mode_name(r.permission_mode));
     }},
    {{"status", Presence::required, into<&R::status, read_word<TurnStatus, kTurnStatusWords>>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       o.text(key, turn_status_word(r.status));
     }},
    {{"exit_code", Presence::optional, into<&R::exit_code, base::read_optional<base::read_i32>>},
     write_as<&base::CompactObject::i32_or_null, &R::exit_code>},
    {{"duration_ms", Presence::optional, into<&R::duration_ms, read_opt_u128>},
     write_as<&base::CompactObject::u128_or_null, &R::duration_ms>},
    {{"started_at", Presence::optional, into<&R::started_at, read_opt_text>},
     write_as<kTextIf, &R::started_at>},
    {{"finished_at", Presence::optional, into<&R::finished_at, read_opt_text>},
     write_as<kTextOrNull, &R::finished_at>},
    {{"model_ms", Presence::optional, into<&R::model_ms, read_opt_u128>},
     write_as<kU128If, &R::model_ms>},
    {{"tool_ms", Presence::optional, into<&R::tool_ms, read_opt_u128>},
     write_as<kU128If, &R::tool_ms>},
    {{"time_to_first_token_ms", Presence::optional,
      into<&R::time_to_first_token_ms, read_opt_u128>},
     write_as<kU128If, &R::time_to_first_token_ms>},
    {{"observed_tool_ms", Presence::optional, into<&R::observed_tool_ms, read_opt_u128>},
     write_as<kU128If, &R::observed_tool_ms>},
    {{"text", Presence::optional, into<&R::text, read_opt_text>}, write_as<kTextOrNull, &R::text>},
    {{"text_source", Presence::optional, into<&R::text_source, read_opt_text>},
     write_as<kTextOrNull, &R::text_source>},
    {{"usage", Presence::required, into<&R::usage, read_usage>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       o.raw(key, usage_to_json(r.usage));
     }},
    {{"session_id", Presence::optional, into<&R::session_id, read_opt_text>},
     write_as<kTextOrNull, &R::session_id>},
    {{"failure_kind", Presence::optional,
      into<&R::failure_kind, read_opt_word<FailureKind, kFailureKindWords>>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       // The key is always present, with null for no failure; `work` and `attempts` below are
       // dropped instead when they have no value.
       if (r.failure_kind) {
         o.text(key, failure_kind_word(*r.failure_kind));
       } else {
         o.null(key);
       }
     }},
    {{"work", Presence::optional, into<&R::work, read_opt_word<WorkDone, kWorkDoneWords>>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       if (r.work) o.text(key, work_done_word(*r.work));
     }},
    {{"error", Presence::optional, into<&R::error, read_error_text>}, write_as<kTextIf, &R::error>},
    {{"attempts", Presence::optional, into<&R::attempts, base::read_optional<base::read_u32>>},
     [](base::CompactObject& o, std::string_view key, const R& r) {
       if (r.attempts) o.u64(key, *r.attempts);
     }},
}};
// The fields every line carries in its positional form: all but those added after it.
constexpr std::size_t kPositionalRunFields = 30;

// The reading half of the table, as the record reader takes it.
constexpr std::array<FieldSpec<R>, kRunTable.size()> kRunFields = [] {
  // The copy is made at compile time from kRunTable, so a field added there reaches the reader
  // with no second list to edit.
  std::array<FieldSpec<R>, kRunTable.size()> fields{};
  for (std::size_t i = 0; i < kRunTable.size(); ++i) fields[i] = kRunTable[i].read;
  return fields;
}();

std::string serialize_run(const HistoryRunRecord& r) {
  std::string out;
  out.reserve(128);
  base::CompactObject o(out);
  o.text("type", "run");
  // Each entry decides for itself whether an absent value is skipped or written as null, so this
  // loop needs no knowledge of single fields.
  for (const RunField& field : kRunTable) field.write(o, field.read.name, r);
  o.close();
  return out;
}

// A line is an object whose "type" key chose the table; that key passes as an unknown one.
constexpr RecordSpec<R> kRunSpec{
    "struct HistoryRunRecord", kRunFields, SurplusForm::fewer_elements_in_array, true, true,
    kPositionalRunFields};

using L = HistoryEventLine;
// Unlike the run table, this one only reads. All seven fields count as positional, as the spec
// below takes its count from the array's size.
constexpr std::array<FieldSpec<L>, 7> kEventFields{{
    {"schema_version", Presence::required, into<&L::schema_version, base::read_text>},
    {"run_id", Presence::required, into<&L::run_id, read_history_uuid>},
    {"harness", Presence::required, into<&L::harness, base::read_text>},
    {"variant", Presence::optional, into<&L::variant, read_opt_text>},
    {"harness_id", Presence::optional, into<&L::harness_id, read_opt_text>},
    {"event", Presence::required, into<&L::event, read_action_event>},
    {"session_name", Presence::optional, into<&L::session_name, read_session_name>},
}};
constexpr RecordSpec<L> kEventSpec{
    "struct HistoryEventLine", kEventFields, SurplusForm::fewer_elements_in_array, true, true,
    kEventFields.size()};

}  // namespace

bool is_unfinished_status(TurnStatus s) {
  return s == TurnStatus::Nonzero || s == TurnStatus::Timeout || s == TurnStatus::Cancelled;
}

bool is_failure_status(TurnStatus s) {
  return is_unfinished_status(s) || s == TurnStatus::SpawnError || s == TurnStatus::Skipped;
}

// Kinds that are not listed return 0 and so fit every minor version. A newly added kind needs a
// case here if older versions must not carry it.
unsigned failure_kind_min_minor(FailureKind kind) {
  switch (kind) {
    case FailureKind::SessionNotFound:
      return 5;
    case FailureKind::UntrustedDirectory:
    case FailureKind::InputTooLarge:
      return 6;
    case FailureKind::ModelMismatch:
      return 8;
    case FailureKind::ServerOverloaded:
      return 9;
    default:
      return 0;
  }
}

// Each test ties a value to the first minor version that may hold it, and some also to the status.
// Absent optional fields pass, so a line using none of them fits any minor version.
bool fields_fit_version(const HistoryRunRecord& r, unsigned minor) {
  if (r.status == TurnStatus::Cancelled && minor < 4) return false;
  if (r.failure_kind && minor < failure_kind_min_minor(*r.failure_kind)) return false;
  // Error text needs 1.3 and a failure status, with one exception: a deferred tool call may carry
  // it under any status. An Ok turn with an error and no failure kind is therefore refused.
  if (r.error && (minor < 3 ||
                  !(is_failure_status(r.status) || r.failure_kind == FailureKind::ToolDeferred))) {
    return false;
  }
  // Spawn-error and skipped are failures but not unfinished turns, so they cannot say how much
  // work was done, even from 1.7 on.
  if (r.work && (minor < 7 || !is_unfinished_status(r.status))) return false;
  if (r.observed_model && minor < 8) return false;
  return true;
}

unsigned __int128 saturating_add(unsigned __int128 a, unsigned __int128 b) {
  const unsigned __int128 sum = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand: the largest value
  // plus 1 gives 0, which is below a, so the largest value is returned.
  return sum < a ? ~static_cast<unsigned __int128>(0) : sum;
}

base::RecordResult<std::string> read_history_uuid(const base::ValueRef& v) {
  auto text = base::read_text(v);
  if (!text) return text;
  const auto bytes = base::parse_uuid(*text);
  if (!bytes) return std::unexpected(v.error(std::string(kUuidError)));
  const unsigned version = base::uuid_version(*bytes);
  // Parsing alone is not enough: the version digit can hold values outside 1 to 8, and the variant
  // bits are separate from it.
  if (version < 1 || version > 8 || !base::uuid_has_rfc4122_variant(*bytes)) {
    return std::unexpected(v.error(std::string(kUuidError)));
  }
  // The text is rebuilt from the bytes rather than returned as read, so ids that differ only in
  // letter case become equal strings and an event's run id can be compared with its run's history
  // id.
  return base::format_uuid(*bytes);
}

std::string serialize_history_line(const HistoryLine& line) {
  std::string out = std::visit(
      [](const auto& record) {
        // The choice is made at compile time for each alternative; anything that is not a run
        // record goes to serialize_event, so a third alternative would need its own branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, HistoryRunRecord>) {
          return serialize_run(record);
        } else {
          return serialize_event(record);
        }
      },
      line);
  // The newline is added once for both kinds, as the serializers end at the closing brace.
  out.push_back('\n');
  return out;
}

std::optional<unsigned> history_version_minor(std::string_view version) {
  // The length is tested first, so the indexing stays in bounds. Only one minor digit is taken:
  // "1.3" gives 3, while "1.10" and "2.0" give none.
  if (version.size() != 3 || version[0] != '1' || version[1] != '.') return std::nullopt;
  if (!base::is_ascii_digit(version[2])) return std::nullopt;
  return static_cast<unsigned>(version[2] - '0');
}

bool history_version_at_least(std::string_view version, std::string_view floor) {
  const auto a = history_version_minor(version);
  const auto b = history_version_minor(floor);
  // Text that is no "1.x" version on either side makes the answer false, even when both texts are
  // equal.
  return a && b && *a >= *b;
}

bool harness_id_matches(std::string_view harness, const std::optional<std::string>& variant,
                        const std::optional<std::string>& harness_id) {
  // The expected id is the harness alone or harness and variant joined by a colon: "h" with
  // variant "v" must have the id "h:v". The variant has to pass its own check even when no id is
  // stored; a missing id then matches.
  std::string expected(harness);
  if (variant) {
    if (!check_harness_id(*variant)) return false;
    expected += ":" + *variant;
  }
  return !harness_id || *harness_id == expected;
}

// Version, identity and field rules come first, then the timing fields must form one shape. The
// branches are tried in order, and each relies on the earlier ones having ruled out their fields:
// observed tool time, finished, started with model time, started only, and no timing.
bool has_complete_telemetry(const HistoryRunRecord& r) {
  const auto minor = history_version_minor(r.schema_version);
  if (!minor) return false;
  if (!harness_id_matches(r.harness, r.variant, r.harness_id)) return false;
  if (!fields_fit_version(r, *minor)) return false;

  // Model and tool time must fit in the whole duration: 600 and 250 fit in 900, but 600 and 350 do
  // not. The saturating sum keeps huge values from wrapping to a small number that would pass.
  const auto finished_shape_holds = [&] {
    return r.started_at && !r.started_at->empty() && r.model_ms && r.tool_ms && r.duration_ms &&
           *r.duration_ms >= saturating_add(*r.model_ms, *r.tool_ms);
  };
  // Observed tool time stands apart from the measured split: it needs a duration and 1.2, and
  // excludes the start, finish, model, tool and first-token fields.
  if (r.observed_tool_ms) {
    return *minor >= 2 && r.duration_ms && !r.started_at && !r.finished_at && !r.model_ms &&
           !r.tool_ms && !r.time_to_first_token_ms;
  }
  if (r.finished_at) return finished_shape_holds();
  // There is no finish time from here on. A full split is still accepted, but not for Ok or
  // Nonzero, which need finished_at in this shape.
  if (r.started_at && r.model_ms) {
    return finished_shape_holds() && r.status != TurnStatus::Ok && r.status != TurnStatus::Nonzero;
  }
  // Only a start is known, with no model time. This is kept for turns that did not plainly
  // succeed: Ok or Planned passes only with a failure kind. The first token may not come later
  // than the whole duration.
  if (r.started_at) {
    const bool plain_success =
        (r.status == TurnStatus::Ok || r.status == TurnStatus::Planned) && !r.failure_kind;
    return !r.tool_ms && !plain_success && *minor >= 3 && !r.started_at->empty() && r.duration_ms &&
           (!r.time_to_first_token_ms || *r.time_to_first_token_ms <= *r.duration_ms);
  }
  // Without a start, no part of the split may appear. A duration alone is still accepted, since it
  // is not tested here.
  return !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
}

// The "type" word picks the field table, so it is checked before any record is read; a missing,
// non-string or unknown type gives the general line error.
ReadResult<HistoryLine> read_history_line(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string(kInvalidLine));
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::unexpected(std::string(kInvalidLine));
  const auto& word = type->get_ref<const std::string&>();
  if (word == "run") {
    auto record = BASE_TRY(read_stored_record(value, kRunSpec));
    // This check has to follow the read, because it compares fields with each other and no single
    // field reader can see the others.
    if (!has_complete_telemetry(record)) return std::unexpected(std::string(kInvalidRunLine));
    return HistoryLine(std::move(record));
  }
  if (word == "event") {
    auto line = BASE_TRY(read_stored_record(value, kEventSpec));
    const auto minor = history_version_minor(line.schema_version);
    // A timing source on the event needs 1.2. The version must also be readable, and the harness
    // fields must agree as they do on a run line.
    if (!minor || (line.event.timing_source && *minor < 2) ||
        !harness_id_matches(line.harness, line.variant, line.harness_id)) {
      return std::unexpected(std::string(kInvalidEventLine));
    }
    return HistoryLine(std::move(line));
  }
  return std::unexpected(std::string(kInvalidLine));
}

}  // namespace bridlewick
