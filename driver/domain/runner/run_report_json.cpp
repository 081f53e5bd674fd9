// The run report's JSON form, written by hand like the result's so that the key order is the
// record's own and the readers (the bridge, the smoke probe) find every key in its place; and
// beside the writer the tables that read it back, so a key the writer gains is read in this same
// file.
#include "driver/domain/runner/run_report_json.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/enum_reader.hpp"
#include "base/record/record_messages.hpp"
#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_result_json.hpp"

namespace bridlewick {
namespace {

using base::CompactObject;

// The `outcome` word is picked by the variant's index, so a `ControlRefused`, alternative 1, is
// written as "refused". The alternatives of `ControlEvent`, `kControlOutcomeWords` and
// `kControlEventReaders` must therefore keep one order, or an event is written under the wrong
// word or read by the wrong table.
std::string control_event_to_json(const ControlEvent& event) {
  std::string out;
  CompactObject o(out);
  o.text("outcome", kControlOutcomeWords[event.index()]);
  o.text("verb", kInterruptVerb);
  if (const auto* served = std::get_if<ControlServed>(&event)) {
    o.text("at", served->at);
    // Both keys are left out when they have nothing to say, where the report's other optional
    // members are written as null. The rows in `kServedFields` are optional to match, and a
    // missing `redirected` stands for false.
    if (served->redirected) o.raw("redirected", "true");
    if (served->input) o.text("input", *served->input);
  } else {
    // With two alternatives, a failed `get_if` for the first leaves only this one. A third
    // alternative would make this `std::get` throw, so it needs a branch of its own.
    const auto& refused = std::get<ControlRefused>(event);
    o.text("at", refused.at);
    o.text("reason", refused.reason);
  }
  o.close();
  return out;
}

// The key is written in both cases, as null when there is no value, and `write` runs only on a
// present one. Its text goes in raw, without quoting or escaping, so it must be one complete JSON
// value.
template <class T, class Write>
void optional_object(CompactObject& o, std::string_view key, const std::optional<T>& value,
                     Write write) {
  if (value) {
    o.raw(key, write(*value));
  } else {
    o.null(key);
  }
}

}  // namespace

// Entries keep the order of the vector, which is the order the chain recorded them. `ran` is null
// when no candidate started, and an entry without a detail still writes `detail` as null.
std::string fallback_report_to_json(const FallbackReport& fallback) {
  std::string out;
  CompactObject o(out);
  o.text_or_null("ran", fallback.ran);
  o.list("fell_through", fallback.fell_through, [](std::string& into, const FallThrough& entry) {
    CompactObject e(into);
    e.text("harness", entry.harness);
    e.text("reason", fall_through_reason_word(entry.reason));
    e.text_or_null("detail", entry.detail);
    e.close();
  });
  // Booleans go through `raw` so that they land as JSON literals; `text` would write the string
  // "true", which is not the boolean the reader asks for.
  o.raw("stopped_without_work", fallback.stopped_without_work ? "true" : "false");
  o.close();
  return out;
}

// `phase` is written as it stands, with no check here. It must already be "create" or "continue":
// the empty text of a default `SessionReport` would be written, and `read_run_report` would then
// refuse the report.
std::string session_report_to_json(const SessionReport& session) {
  std::string out;
  CompactObject o(out);
  o.text("name", session.name);
  o.text("phase", session.phase);
  o.text_or_null("token", session.token);
  o.text_or_null("store_file", session.store_file);
  o.raw("kept", session.kept ? "true" : "false");
  o.close();
  return out;
}

// `socket` must be an absolute path, because `read_report_socket` refuses any other text when the
// report is read back. A run that nobody interrupted writes `interrupts` as an empty list, and the
// key stays required.
std::string control_report_to_json(const ControlReport& control) {
  std::string out;
  CompactObject o(out);
  o.text("socket", control.socket);
  o.text("mechanism", control_mechanism_name(control.mechanism));
  o.list("interrupts", control.interrupts, [](std::string& into, const ControlEvent& event) {
    into += control_event_to_json(event);
  });
  o.close();
  return out;
}

namespace {

// The one writer behind both public forms. The order of the calls is the order of the keys, and a
// key added here needs a row in `kReportFields` to be read back. `pieces` may be null; then the
// whole text gathers in `out`.
void append_run_report_json(std::string& out, const RunReport& r, const JsonPieces* pieces) {
  CompactObject o(out);
  o.text("schema_version", r.schema_version);
  o.text("bridlewick_version", r.bridlewick_version);
  o.text("prompt", r.prompt);
  o.text_or_null("model", r.model);
  o.text_list("models", r.models);
  o.text_or_null("resume", r.resume);
  o.raw("fork", r.fork ? "true" : "false");
  optional_object(o, "session", r.session, session_report_to_json);
  o.text("permission_mode", permission_mode_name(r.permission_mode));
  o.raw("bypass_permissions", r.bypass_permissions ? "true" : "false");
  o.raw("dry_run", r.dry_run ? "true" : "false");
  if (r.schema) {
    o.json("schema", *r.schema);
  } else {
    o.null("schema");
  }
  // The test is for presence, not for value: a limit of 0 is written as 0, and only an unset one
  // as null. The 32-bit count is widened for the writer's 64-bit call, and the reader takes it
  // back as 32 bits.
  o.u64_or_null("schema_max_retries", r.schema_max_retries
                                          ? std::optional<std::uint64_t>(*r.schema_max_retries)
                                          : std::nullopt);
  // For three prompts run with `Speed` and no fork, this gives
  // {"strategy":"speed","prompt_count":3,"forked":false}.
  optional_object(o, "batch", r.batch, [](const BatchReport& batch) {
    std::string text;
    CompactObject b(text);
    b.text("strategy", batch_strategy_word(batch.strategy));
    b.u64("prompt_count", batch.prompt_count);
    b.raw("forked", batch.forked ? "true" : "false");
    b.close();
    return text;
  });
  optional_object(o, "fallback", r.fallback, fallback_report_to_json);
  if (r.mock_rules) {
    o.json("mock_rules", *r.mock_rules);
  } else {
    o.null("mock_rules");
  }
  o.text_or_null("spy_file", r.spy_file);
  o.text_or_null("history_file", r.history_file);
  o.text_list("config_files", r.config_files);
  optional_object(o, "control", r.control, control_report_to_json);
  // Only the results receive `pieces`. The members before them, a long prompt or schema included,
  // are gathered in the buffer whatever the piece size.
  o.list("results", r.results, [pieces](std::string& into, const RunResult& result) {
    append_run_result_json(into, result, pieces);
  });
  o.close();
}

}  // namespace

std::string run_report_to_json(const RunReport& r) {
  std::string out;
  append_run_report_json(out, r, nullptr);
  return out;
}

// The buffer is reserved a quarter above the bound, since a piece ends between tokens and can run
// past it: 1048576 bytes by default, so 1310720 reserved. A longer overrun only makes the string
// grow.
void write_run_report_json(const RunReport& r, const std::function<void(std::string_view)>& take,
                           std::size_t piece_bytes) {
  const JsonPieces pieces{take, piece_bytes};
  std::string out;
  out.reserve(pieces.bound + pieces.bound / 4);
  append_run_report_json(out, r, &pieces);
  // What was written after the last piece, at least the closing brackets, is still in `out` and
  // would be lost without this call. The view points into a local string, so `take` must use or
  // copy it before returning.
  if (!out.empty()) take(out);
}

// --- reading back ------------------------------------------------------------------------------

namespace {
using namespace base::record_vocabulary;

// A word the record keeps as text: one of the writer's words, kept as written.
template <const auto& Words>
RecordResult<std::string> read_report_word(const ValueRef& v) {
  // An unknown word returns the error from here, so the index below lies within `Words`. Taking
  // the list as a template argument gives each list its own plain function, which a constexpr
  // field table can name.
  auto index = BASE_TRY(base::read_enum_index(v, Words));
  return std::string(Words[index]);
}

// `kept` is optional because older reports lack it; the member's default of true then stands.
// `token` and `store_file` may be null, while `phase` is held to the two words of
// `kSessionPhaseWords`.
constexpr std::array<FieldSpec<SessionReport>, 5> kSessionFields{{
    {"name", Presence::required, into<&SessionReport::name, base::read_text>},
    {"phase", Presence::required,
     into<&SessionReport::phase, read_report_word<kSessionPhaseWords>>},
    {"token", Presence::optional, into<&SessionReport::token, read_opt_text>},
    {"store_file", Presence::optional, into<&SessionReport::store_file, read_opt_text>},
    {"kept", Presence::optional, into<&SessionReport::kept, base::read_bool>},
}};
constexpr RecordSpec<SessionReport> kSessionSpec{"struct SessionReport", kSessionFields,
                                                 SurplusForm::fewer_elements_in_array, false, true};

// All three keys are required once a batch object is present. A run without a batch is said by the
// `batch` key of the report itself, as null or absent.
constexpr std::array<FieldSpec<BatchReport>, 3> kBatchFields{{
    {"strategy", Presence::required,
     into<&BatchReport::strategy, base::read_enum_in_order<BatchStrategy, kBatchStrategyWords>>},
    {"prompt_count", Presence::required, into<&BatchReport::prompt_count, base::read_usize>},
    {"forked", Presence::required, into<&BatchReport::forked, base::read_bool>},
}};
constexpr RecordSpec<BatchReport> kBatchSpec{"struct BatchReport", kBatchFields,
                                             SurplusForm::fewer_elements_in_array, false, true};

// The reason is read by position: "quota" is word 3 and becomes value 3,
// `FallThroughReason::Quota`. A reason inserted in the enumeration needs its word at the same
// place in `kFallThroughReasonWords`, or the later words read as their neighbours.
constexpr std::array<FieldSpec<FallThrough>, 3> kFallThroughFields{{
    {"harness", Presence::required, into<&FallThrough::harness, base::read_text>},
    {"reason", Presence::required,
     into<&FallThrough::reason,
          base::read_enum_in_order<FallThroughReason, kFallThroughReasonWords>>},
    {"detail", Presence::optional, into<&FallThrough::detail, read_opt_text>},
}};
// This spec is a template argument inside `kFallbackFields`, so it has to be defined before that
// table. The same holds for each nested record here: inner tables come first, the report's own
// last.
constexpr RecordSpec<FallThrough> kFallThroughSpec{
    "struct FallThrough", kFallThroughFields, SurplusForm::fewer_elements_in_array, false, true};

// `fell_through` must be there but may be empty, as when the first candidate ran. An absent
// `stopped_without_work` leaves the default of false.
constexpr std::array<FieldSpec<FallbackReport>, 3> kFallbackFields{{
    {"ran", Presence::optional, into<&FallbackReport::ran, read_opt_text>},
    {"fell_through", Presence::required,
     into<&FallbackReport::fell_through,
          base::read_list<base::read_record_with<kFallThroughSpec>>>},
    {"stopped_without_work", Presence::optional,
     into<&FallbackReport::stopped_without_work, base::read_bool>},
}};
constexpr RecordSpec<FallbackReport> kFallbackSpec{
    "struct FallbackReport", kFallbackFields, SurplusForm::fewer_elements_in_array, false, true};

// The verb is checked, not kept: there is one.
template <class R>
RecordStatus read_report_verb(const ValueRef& v, R&) {
  // A word outside `kControlVerbWords` fails the whole event, and a known one leaves the record
  // untouched. The function is a template only so that the served and the refused table each get a
  // reader for their own record type.
  BASE_TRY_VOID(base::read_enum_index(v, kControlVerbWords));
  return {};
}

constexpr std::array<FieldSpec<ControlServed>, 4> kServedFields{{
    {"verb", Presence::required, read_report_verb<ControlServed>},
    {"at", Presence::required, into<&ControlServed::at, read_report_utc_instant>},
    {"redirected", Presence::optional, into<&ControlServed::redirected, base::read_bool>},
    {"input", Presence::optional, into<&ControlServed::input, read_opt_text>},
}};
// Both event tables carry the name that `read_control_event` uses in its own type error, so a
// message names the same type whichever step refuses the value.
constexpr RecordSpec<ControlServed> kServedSpec{"internally tagged enum ControlEvent",
                                                kServedFields, SurplusForm::fewer_elements_in_array,
                                                false, true};
// `reason` is held to `kRefusalReasonWords` here, though the writer passes on any text. A new
// refusal word must be added to that list before a report that holds it can be read back.
constexpr std::array<FieldSpec<ControlRefused>, 3> kRefusedFields{{
    {"verb", Presence::required, read_report_verb<ControlRefused>},
    {"at", Presence::required, into<&ControlRefused::at, read_report_utc_instant>},
    {"reason", Presence::required,
     into<&ControlRefused::reason, read_report_word<kRefusalReasonWords>>},
}};
constexpr RecordSpec<ControlRefused> kRefusedSpec{
    "internally tagged enum ControlEvent", kRefusedFields, SurplusForm::fewer_elements_in_array,
    false, true};

// The reader of each event, in the order of `kControlOutcomeWords`.
constexpr std::array<RecordResult<ControlEvent> (*)(const ValueRef&, const base::RecordOptions&),
                     std::variant_size_v<ControlEvent>>
    kControlEventReaders = {base::read_alternative<ControlEvent, 0, kServedSpec>,
                            base::read_alternative<ControlEvent, 1, kRefusedSpec>};

// An event's `outcome` word picks its table; the word itself passes as a key the table skips.
RecordResult<ControlEvent> read_control_event(const ValueRef& v) {
  // The checks run from the outside in: an object, then the key, then its type, then its word.
  // Each step relies on the one before, and each failure has its own message, placed on the event
  // or on its `outcome`.
  if (!v.json().is_object()) {
    return std::unexpected(v.type_error("internally tagged enum ControlEvent"));
  }
  const auto outcome = v.member("outcome");
  if (!outcome) return std::unexpected(v.error(base::missing_field_message("outcome")));
  // `get_ref` below binds straight to the stored string, so the type has to be settled first.
  if (!outcome->json().is_string()) return std::unexpected(outcome->type_error("a string"));
  const std::string& word = outcome->json().get_ref<const std::string&>();
  const auto known = std::ranges::find(kControlOutcomeWords, word);
  if (known == kControlOutcomeWords.end()) {
    return std::unexpected(
        outcome->error(base::unknown_variant_message(word, kControlOutcomeWords)));
  }
  // The word's position picks the reader: "refused" is at 1, which calls `read_alternative` with
  // `kRefusedSpec` and yields the second alternative of `ControlEvent`.
  return kControlEventReaders[static_cast<std::size_t>(known - kControlOutcomeWords.begin())](
      v, {.skip_key = "outcome"});
}

// Only the text is judged, not whether a socket exists there: "/run/a.sock" passes, "run/a.sock"
// and the empty text are refused. The empty test comes first because `front()` on an empty string
// is undefined.
RecordResult<std::string> read_report_socket(const ValueRef& v) {
  auto text = BASE_TRY(base::read_text(v));
  if (text.empty() || text.front() != '/') {
    return std::unexpected(v.error(fmt::format("`{}` is not an absolute path", text)));
  }
  return text;
}

constexpr std::array<FieldSpec<ControlReport>, 3> kControlFields{{
    {"socket", Presence::required, into<&ControlReport::socket, read_report_socket>},
    {"mechanism", Presence::required,
     into<&ControlReport::mechanism,
          base::read_enum_in_order<ControlMechanism, kControlMechanismNames>>},
    {"interrupts", Presence::required,
     into<&ControlReport::interrupts, base::read_list<read_control_event>>},
}};
constexpr RecordSpec<ControlReport> kControlSpec{"struct ControlReport", kControlFields,
                                                 SurplusForm::fewer_elements_in_array, false, true};

// The writer writes the list always; a reader takes null or its absence as the empty list.
RecordStatus read_report_models(const ValueRef& v, RunReport& r) {
  // Null arrives as an empty optional and `value_or` turns it into an empty list. A value of the
  // wrong type returns its error here, before `r.models` is touched.
  auto models = BASE_TRY(base::read_optional<base::read_text_list>(v));
  r.models = models.value_or(std::vector<std::string>{});
  return {};
}

using ReportRow = RunReport;
// One row for each key that `append_run_report_json` writes. Keys the writer may set to null are
// optional, as is `models`; the rest must be present. The count in the type grows with the rows,
// since more rows than it states do not compile. A `schema` or `mock_rules` holding JSON null
// reads back as none, so the two cases are not told apart.
constexpr std::array<FieldSpec<ReportRow>, 21> kReportFields{{
    {"schema_version", Presence::required, into<&ReportRow::schema_version, base::read_text>},
    {"bridlewick_version", Presence::required,
     into<&ReportRow::bridlewick_version, base::read_text>},
    {"prompt", Presence::required, into<&ReportRow::prompt, base::read_text>},
    {"model", Presence::optional, into<&ReportRow::model, read_opt_text>},
    {"models", Presence::optional, read_report_models},
    {"resume", Presence::optional, into<&ReportRow::resume, read_opt_text>},
    {"fork", Presence::required, into<&ReportRow::fork, base::read_bool>},
    {"session", Presence::optional,
     into<&ReportRow::session, base::read_optional<base::read_record_with<kSessionSpec>>>},
    {"permission_mode", Presence::required,
     into<&ReportRow::permission_mode,
          base::read_enum_in_order<PermissionMode, kPermissionModeNames>>},
    {"bypass_permissions", Presence::required,
     into<&ReportRow::bypass_permissions, base::read_bool>},
    {"dry_run", Presence::required, into<&ReportRow::dry_run, base::read_bool>},
    {"schema", Presence::optional, into<&ReportRow::schema, base::read_optional<base::read_any>>},
    {"schema_max_retries", Presence::optional,
     into<&ReportRow::schema_max_retries, base::read_optional<base::read_u32>>},
    {"batch", Presence::optional,
     into<&ReportRow::batch, base::read_optional<base::read_record_with<kBatchSpec>>>},
    {"fallback", Presence::optional,
     into<&ReportRow::fallback, base::read_optional<base::read_record_with<kFallbackSpec>>>},
    {"mock_rules", Presence::optional,
     into<&ReportRow::mock_rules, base::read_optional<base::read_any>>},
    {"spy_file", Presence::optional, into<&ReportRow::spy_file, read_opt_text>},
    {"history_file", Presence::optional, into<&ReportRow::history_file, read_opt_text>},
    {"config_files", Presence::required, into<&ReportRow::config_files, base::read_text_list>},
    {"control", Presence::optional,
     into<&ReportRow::control, base::read_optional<base::read_record_with<kControlSpec>>>},
    {"results", Presence::required, into<&ReportRow::results, base::read_list<read_report_result>>},
}};
constexpr RecordSpec<ReportRow> kReportSpec{"struct RunReport", kReportFields,
                                            SurplusForm::fewer_elements_in_array, false, true};

}  // namespace

// Takes parsed JSON, so a report written in pieces must be joined and parsed before it comes here.
ReadResult<RunReport> read_run_report(const base::Json& value) {
  return read_stored_record(value, kReportSpec);
}

// Expects the object that `control_report_to_json` writes, not the whole report around it, which
// has no `socket` at its top level. Null is not taken as "no control" here, as it is inside a
// report; the caller settles that first.
ReadResult<ControlReport> read_control_report(const base::Json& value) {
  return read_stored_record(value, kControlSpec);
}

// The smallest accepted object is one with an empty `fell_through` list; it reads as a chain where
// no harness ran and that was not stopped without work.
ReadResult<FallbackReport> read_fallback_report(const base::Json& value) {
  return read_stored_record(value, kFallbackSpec);
}

}  // namespace bridlewick
