/*
 * Converts history records to and from single JSON lines and decides whether a line's contents
 * agree with each other. Writing picks the run or event form from the variant and ends it with a
 * newline. Reading goes by the "type" word: the fields are read first, then rules across fields
 * are applied, covering the schema version, the harness identity and, for runs, which timings may
 * appear together. A fault in one field returns that field's own message, while a broken
 * cross-field rule returns a general one for the kind of line.
 */
#include "driver/domain/history/history_line.hpp"

#include <fmt/format.h>

#include <array>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/history/history_labels_json.hpp"
#include "driver/domain/names/json_type_error.hpp"
#include "base/ids/uuid.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {
namespace {

// read_run takes its slots by position in this list, so order matters. "type" is not listed; it is
// handled by read_history_line and ignored as an unknown key when the fields are gathered.
constexpr std::array<std::string_view, 30> kRunFields = {"schema_version",
                                                         "history_id",
                                                         "session",
                                                         "name",
                                                         "labels",
                                                         "project",
                                                         "timestamp",
                                                         "harness",
                                                         "variant",
                                                         "harness_id",
                                                         "model",
                                                         "observed_model",
                                                         "prompt",
                                                         "permission_mode",
                                                         "status",
                                                         "exit_code",
                                                         "duration_ms",
                                                         "started_at",
                                                         "finished_at",
                                                         "model_ms",
                                                         "tool_ms",
                                                         "time_to_first_token_ms",
                                                         "observed_tool_ms",
                                                         "text",
                                                         "text_source",
                                                         "usage",
                                                         "session_id",
                                                         "failure_kind",
                                                         "work",
                                                         "error"};
constexpr RecordShape kRunShape{"struct HistoryRunRecord", kRunFields, kRunFields.size()};

constexpr std::array<std::string_view, 7> kEventFields = {
    "schema_version", "run_id", "harness", "variant", "harness_id", "event", "session_name"};
constexpr RecordShape kEventShape{"struct HistoryEventLine", kEventFields, kEventFields.size()};

std::string serialize_run(const HistoryRunRecord& r) {
  std::string out;
  out.reserve(128);
  base::CompactObject o(out);
  o.text("type", "run");
  o.text("schema_version", r.schema_version);
  o.text("history_id", r.history_id);
  o.text("session", r.session);
  o.text("name", r.name);
  // Empty labels are left out, and read_labels turns the absent key back into an empty map.
  if (!r.labels.empty()) write_history_labels(o, "labels", r.labels);
  o.text("project", r.project);
  o.text("timestamp", r.timestamp);
  o.text("harness", r.harness);
  o.text_if("variant", r.variant);
  o.text_if("harness_id", r.harness_id);
  o.text_or_null("model", r.model);
  o.text_if("observed_model", r.observed_model);
  o.text("prompt", r.prompt);
  o.text("permission_mode", permission_mode_name(r.permission_mode));
  o.text("status", turn_status_word(r.status));
  o.i32_or_null("exit_code", r.exit_code);
  o.u128_or_null("duration_ms", r.duration_ms);
  o.text_if("started_at", r.started_at);
  o.text_or_null("finished_at", r.finished_at);
  o.u128_if("model_ms", r.model_ms);
  o.u128_if("tool_ms", r.tool_ms);
  o.u128_if("time_to_first_token_ms", r.time_to_first_token_ms);
  o.u128_if("observed_tool_ms", r.observed_tool_ms);
  o.text_or_null("text", r.text);
  o.text_or_null("text_source", r.text_source);
  // usage_to_json returns a complete object, so it goes in raw; writing it as text would quote it.
  o.raw("usage", usage_to_json(r.usage));
  o.text_or_null("session_id", r.session_id);
  if (r.failure_kind) {
    o.text("failure_kind", failure_kind_word(*r.failure_kind));
  } else {
    o.null("failure_kind");
  }
  if (r.work) o.text("work", work_done_word(*r.work));
  o.text_if("error", r.error);
  o.close();
  return out;
}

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
  o.raw("event", action_event_to_json(e.event));
  // Omitted when unset instead of written as null, since read_event skips the name only when the
  // key is absent.
  if (e.session_name) o.text("session_name", e.session_name->text());
  o.close();
  return out;
}

// An absent key means no labels, but an explicit null is refused as not being a map. Value types
// are checked for the whole map before the label rules are applied, so a non-string value is
// reported ahead of a label that breaks a rule.
ReadResult<HistoryLabels> read_labels(const base::Json* value) {
  if (value == nullptr) return HistoryLabels{};
  if (!value->is_object()) return std::unexpected(invalid_type_error(*value, "a map"));
  HistoryLabels labels;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (!it.value().is_string()) {
      return std::unexpected(invalid_type_error(it.value(), "a string"));
    }
    labels[it.key()] = it.value().get<std::string>();
  }
  for (const auto& [key, text] : labels) {
    if (auto error = check_history_label(key, text)) return std::unexpected(std::move(*error));
  }
  return labels;
}

ReadResult<std::optional<std::string>> read_error_text(const base::Json* value) {
  auto text = read_optional_text(value);
  // Passes on both a reading error and an absent text; only a text that is present has to meet the
  // length rule.
  if (!text || !*text) return text;
  // The limit counts UTF-8 characters and not bytes, so accented text is not cut short: "é" is two
  // bytes but one character.
  const std::size_t chars = base::utf8_char_count(**text);
  if (chars == 0 || chars > kHistoryErrorMaxChars) {
    return std::unexpected(
        fmt::format("must be non-empty and at most {} characters", kHistoryErrorMaxChars));
  }
  return text;
}

// Reads the slots in table order and returns the first error met. It checks each field alone;
// whether the fields fit together is left to has_complete_telemetry.
ReadResult<HistoryRunRecord> read_run(const base::Json& value) {
  auto gathered = gather_record_fields(value, kRunShape);
  if (!gathered) return std::unexpected(gathered.error());
  const auto& f = *gathered;
  HistoryRunRecord r;
  BRIDLEWICK_READ_INTO(r.schema_version, read_text(f[0], "schema_version"));
  BRIDLEWICK_READ_INTO(r.history_id, read_history_uuid(f[1], "history_id"));
  BRIDLEWICK_READ_INTO(r.session, read_text(f[2], "session"));
  BRIDLEWICK_READ_INTO(r.name, read_text(f[3], "name"));
  BRIDLEWICK_READ_INTO(r.labels, read_labels(f[4]));
  BRIDLEWICK_READ_INTO(r.project, read_text(f[5], "project"));
  BRIDLEWICK_READ_INTO(r.timestamp, read_text(f[6], "timestamp"));
  BRIDLEWICK_READ_INTO(r.harness, read_text(f[7], "harness"));
  BRIDLEWICK_READ_INTO(r.variant, read_optional_text(f[8]));
  BRIDLEWICK_READ_INTO(r.harness_id, read_optional_text(f[9]));
  BRIDLEWICK_READ_INTO(r.model, read_optional_text(f[10]));
  BRIDLEWICK_READ_INTO(r.observed_model, read_optional_text(f[11]));
  BRIDLEWICK_READ_INTO(r.prompt, read_text(f[12], "prompt"));
  std::optional<std::size_t> word;
  BRIDLEWICK_READ_INTO(word,
                       read_enum_field(f[13], kPermissionModeNames, false, "permission_mode"));
  // The field was read as required, so success means word holds a position. The cast needs the
  // name table to follow the enumerators' order, as do the casts below.
  r.permission_mode = static_cast<PermissionMode>(*word);
  BRIDLEWICK_READ_INTO(word, read_enum_field(f[14], kTurnStatusWords, false, "status"));
  r.status = static_cast<TurnStatus>(*word);
  BRIDLEWICK_READ_INTO(r.exit_code, read_optional_i32(f[15]));
  BRIDLEWICK_READ_INTO(r.duration_ms, read_optional_u128(f[16]));
  BRIDLEWICK_READ_INTO(r.started_at, read_optional_text(f[17]));
  BRIDLEWICK_READ_INTO(r.finished_at, read_optional_text(f[18]));
  BRIDLEWICK_READ_INTO(r.model_ms, read_optional_u128(f[19]));
  BRIDLEWICK_READ_INTO(r.tool_ms, read_optional_u128(f[20]));
  BRIDLEWICK_READ_INTO(r.time_to_first_token_ms, read_optional_u128(f[21]));
  BRIDLEWICK_READ_INTO(r.observed_tool_ms, read_optional_u128(f[22]));
  BRIDLEWICK_READ_INTO(r.text, read_optional_text(f[23]));
  BRIDLEWICK_READ_INTO(r.text_source, read_optional_text(f[24]));
  // deserialize_usage takes a reference, so an absent slot must be caught before it is
  // dereferenced. The usage itself may be an object or a five-element array.
  if (f[25] == nullptr) return std::unexpected(missing_field_error("usage"));
  BRIDLEWICK_READ_INTO(r.usage, deserialize_usage(*f[25]));
  BRIDLEWICK_READ_INTO(r.session_id, read_optional_text(f[26]));
  BRIDLEWICK_READ_INTO(word, read_enum_field(f[27], kFailureKindWords, true, "failure_kind"));
  // word was overwritten by the read just above, with none if the key was absent, so an earlier
  // field's position cannot leak into this one.
  if (word) r.failure_kind = static_cast<FailureKind>(*word);
  BRIDLEWICK_READ_INTO(word, read_enum_field(f[28], kWorkDoneWords, true, "work"));
  if (word) r.work = static_cast<WorkDone>(*word);
  BRIDLEWICK_READ_INTO(r.error, read_error_text(f[29]));
  return r;
}

ReadResult<HistoryEventLine> read_event(const base::Json& value) {
  auto gathered = gather_record_fields(value, kEventShape);
  if (!gathered) return std::unexpected(gathered.error());
  const auto& f = *gathered;
  HistoryEventLine e;
  BRIDLEWICK_READ_INTO(e.schema_version, read_text(f[0], "schema_version"));
  BRIDLEWICK_READ_INTO(e.run_id, read_history_uuid(f[1], "run_id"));
  BRIDLEWICK_READ_INTO(e.harness, read_text(f[2], "harness"));
  BRIDLEWICK_READ_INTO(e.variant, read_optional_text(f[3]));
  BRIDLEWICK_READ_INTO(e.harness_id, read_optional_text(f[4]));
  if (f[5] == nullptr) return std::unexpected(missing_field_error("event"));
  BRIDLEWICK_READ_INTO(e.event, deserialize_action_event(*f[5]));
  // Only an absent key skips the name; a JSON null is still handed to deserialize_session_name.
  if (f[6] != nullptr) BRIDLEWICK_READ_INTO(e.session_name, deserialize_session_name(*f[6]));
  return e;
}

}  // namespace

// The only statuses with which a run may carry `work`, as fields_fit_version enforces.
bool is_unfinished_status(TurnStatus s) {
  return s == TurnStatus::Nonzero || s == TurnStatus::Timeout || s == TurnStatus::Cancelled;
}

// Adds the spawn error and skipped statuses to the unfinished ones. Together these may carry an
// error text.
bool is_failure_status(TurnStatus s) {
  return is_unfinished_status(s) || s == TurnStatus::SpawnError || s == TurnStatus::Skipped;
}

// Gives the lowest minor schema version in which a run may carry this failure kind. Kinds without
// a case get 0 and pass in every version, so a new kind that needs a floor must be given a case
// here.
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

// Refuses a record that holds something its declared version does not allow. For example, a
// ModelMismatch failure needs minor 8, so a line marked 1.7 that carries one fails.
bool fields_fit_version(const HistoryRunRecord& r, unsigned minor) {
  if (r.status == TurnStatus::Cancelled && minor < 4) return false;
  if (r.failure_kind && minor < failure_kind_min_minor(*r.failure_kind)) return false;
  // An error text needs minor 3 and also a reason to exist: a failure status, or the ToolDeferred
  // failure kind, which permits it under any status.
  if (r.error && (minor < 3 ||
                  !(is_failure_status(r.status) || r.failure_kind == FailureKind::ToolDeferred))) {
    return false;
  }
  if (r.work && (minor < 7 || !is_unfinished_status(r.status))) return false;
  if (r.observed_model && minor < 8) return false;
  return true;
}

// Unsigned addition wraps, and a wrapped sum is smaller than either operand. The result is then
// pinned to the largest 128-bit value, because a wrapped total would look small and could pass the
// duration check in has_complete_telemetry.
unsigned __int128 saturating_add(unsigned __int128 a, unsigned __int128 b) {
  const unsigned __int128 sum = a + b;
  return sum < a ? ~static_cast<unsigned __int128>(0) : sum;
}

ReadResult<PermissionMode> deserialize_permission_mode(const base::Json& value) {
  auto word = deserialize_json_enum(value, kPermissionModeNames, false);
  if (!word) return std::unexpected(word.error());
  // The first dereference unwraps the result and the second the optional, which is always filled
  // because null was not allowed.
  return static_cast<PermissionMode>(**word);
}

// Returns the UUID as format_uuid renders it and not the input text, so ids read this way have one
// spelling. Text that does not parse, a version outside 1 to 8 and a different variant all give
// the same error.
ReadResult<std::string> read_history_uuid(const base::Json* value, std::string_view field) {
  auto text = read_text(value, field);
  if (!text) return text;
  const auto bytes = base::parse_uuid(*text);
  if (!bytes) return std::unexpected(std::string(kUuidError));
  const unsigned version = base::uuid_version(*bytes);
  if (version < 1 || version > 8 || !base::uuid_has_rfc4122_variant(*bytes)) {
    return std::unexpected(std::string(kUuidError));
  }
  return base::format_uuid(*bytes);
}

std::string serialize_history_line(const HistoryLine& line) {
  std::string out = std::visit(
      [](const auto& record) {
        // The branch is chosen at compile time, and any alternative other than a run record goes
        // to serialize_event. A further alternative in the variant would need its own branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, HistoryRunRecord>) {
          return serialize_run(record);
        } else {
          return serialize_event(record);
        }
      },
      line);
  out.push_back('\n');
  return out;
}

// Accepts exactly three characters, "1." and one digit: "1.7" gives 7, while "1.10" and "2.0" give
// none. Minor versions above 9 would need a change here.
std::optional<unsigned> history_version_minor(std::string_view version) {
  if (version.size() != 3 || version[0] != '1' || version[1] != '.') return std::nullopt;
  if (version[2] < '0' || version[2] > '9') return std::nullopt;
  return static_cast<unsigned>(version[2] - '0');
}

// An unreadable version on either side gives false, so false does not by itself mean that the
// version is older.
bool history_version_at_least(std::string_view version, std::string_view floor) {
  const auto a = history_version_minor(version);
  const auto b = history_version_minor(floor);
  return a && b && *a >= *b;
}

// The expected id is the harness alone, or harness and variant joined by a colon: "a" with variant
// "b" must match "a:b". An absent id passes, but the variant is checked first, so a bad one fails
// even without an id.
bool harness_id_matches(std::string_view harness, const std::optional<std::string>& variant,
                        const std::optional<std::string>& harness_id) {
  std::string expected(harness);
  if (variant) {
    if (!check_harness_id(*variant)) return false;
    expected += ":" + *variant;
  }
  return !harness_id || *harness_id == expected;
}

// Decides whether a run's version, identity and timings form one of the allowed combinations. The
// cases are tried from the most specific down, and each later one relies on the earlier ones
// having been ruled out, so their order must be kept.
bool has_complete_telemetry(const HistoryRunRecord& r) {
  const auto minor = history_version_minor(r.schema_version);
  if (!minor) return false;
  if (!harness_id_matches(r.harness, r.variant, r.harness_id)) return false;
  if (!fields_fit_version(r, *minor)) return false;

  // Model and tool time must fit within the duration: 700 and 200 pass with a duration of 900 but
  // fail with 899. The start must also be present and not blank.
  const auto finished_shape_holds = [&] {
    return r.started_at && !r.started_at->empty() && r.model_ms && r.tool_ms && r.duration_ms &&
           *r.duration_ms >= saturating_add(*r.model_ms, *r.tool_ms);
  };
  // An observed tool time excludes the other timings, apart from the duration, which it requires.
  // It also needs minor 2.
  if (r.observed_tool_ms) {
    return *minor >= 2 && r.duration_ms && !r.started_at && !r.finished_at && !r.model_ms &&
           !r.tool_ms && !r.time_to_first_token_ms;
  }
  if (r.finished_at) return finished_shape_holds();
  // Start and model time without a finish: the full measurements must still hold, and the status
  // may be neither ok nor nonzero.
  if (r.started_at && r.model_ms) {
    return finished_shape_holds() && r.status != TurnStatus::Ok && r.status != TurnStatus::Nonzero;
  }
  // Here the finish and the model time are known to be absent, leaving a run with only a start. It
  // needs minor 3, a duration and no tool time, and any time to first token may not exceed the
  // duration.
  if (r.started_at) {
    // An ok or planned run without a failure kind cannot stop at a bare start; with a failure kind
    // it can.
    const bool plain_success =
        (r.status == TurnStatus::Ok || r.status == TurnStatus::Planned) && !r.failure_kind;
    return !r.tool_ms && !plain_success && *minor >= 3 && !r.started_at->empty() && r.duration_ms &&
           (!r.time_to_first_token_ms || *r.time_to_first_token_ms <= *r.duration_ms);
  }
  // Without a start there is nothing to measure from, so the part timings must be absent too. The
  // duration may be present or not.
  return !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
}

// Only objects are accepted here, although the usage or event inside a line may be in array form.
// A missing, non-string or unknown type gives the general line error.
ReadResult<HistoryLine> read_history_line(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string(kInvalidLine));
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::unexpected(std::string(kInvalidLine));
  const auto& word = type->get_ref<const std::string&>();
  if (word == "run") {
    auto record = read_run(value);
    if (!record) return std::unexpected(record.error());
    // Runs only after each field has been read, so a field's own error takes precedence over the
    // general run error.
    if (!has_complete_telemetry(*record)) return std::unexpected(std::string(kInvalidRunLine));
    return HistoryLine(std::move(*record));
  }
  if (word == "event") {
    auto line = read_event(value);
    if (!line) return std::unexpected(line.error());
    const auto minor = history_version_minor(line->schema_version);
    // The version must be readable before it is compared; a timing source then needs minor 2. The
    // harness identity rule is the same one that runs follow.
    if (!minor || (line->event.timing_source && *minor < 2) ||
        !harness_id_matches(line->harness, line->variant, line->harness_id)) {
      return std::unexpected(std::string(kInvalidEventLine));
    }
    return HistoryLine(std::move(*line));
  }
  return std::unexpected(std::string(kInvalidLine));
}

}  // namespace bridlewick
