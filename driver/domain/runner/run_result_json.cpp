// The JSON forms of a turn's result and of its telemetry, written by hand so the key order is
// the record's own, and beside the writer the tables that read them back: a key the writer
// gains is read in this same file.
#include "driver/domain/runner/run_result_json.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <variant>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/json/compact_object.hpp"
#include "base/record/enum_reader.hpp"
#include "driver/domain/time/utc_instant.hpp"

namespace bridlewick {

using base::CompactObject;

// Writes a run's result and its telemetry as compact JSON, and reads such JSON back into the same
// records. The writers append to one string through a CompactObject, so the order of the calls is
// the order of the keys, and a JsonPieces, when given, drains that string on the way. The readers
// are constexpr tables that pair a key with its presence and a field reader, so one generic record
// reader serves them all. The two halves share their key names only as equal literals: a key
// renamed in a writer must be renamed in its table too.
std::string execution_telemetry_to_json(const ExecutionTelemetry& telemetry) {
  std::string out;
  CompactObject o(out);
  // The variant's index picks the word, so kTelemetrySourceWords has to keep the order of the
  // alternatives: 0 is ProviderMeasured, 1 PartialInvocation, 2 StdoutObserved. kTelemetryReaders
  // rests on the same order when the word is read back.
  o.text("source", kTelemetrySourceWords[telemetry.index()]);
  if (const auto* measured = std::get_if<ProviderMeasured>(&telemetry)) {
    o.text("started_at", measured->started_at);
    o.text_or_null("finished_at", measured->finished_at);
    o.u128_or_null("model_ms", measured->model_ms);
    o.u128_or_null("tool_ms", measured->tool_ms);
    o.u128_or_null("time_to_first_token_ms", measured->time_to_first_token_ms);
  } else if (const auto* partial = std::get_if<PartialInvocation>(&telemetry)) {
    o.text("started_at", partial->started_at);
  } else {
    // The last alternative is taken by elimination. A further one added to the variant needs a
    // branch of its own, since std::get would throw std::bad_variant_access for it here.
    o.u128("tool_ms", std::get<StdoutObserved>(telemetry).tool_ms);
  }
  o.close();
  return out;
}

// Hands over the whole text once it has reached the bound, so a piece may be longer than the
// bound. With the default of 1,048,576, a text of 1,048,575 bytes stays and one byte more sends
// it. Without a `take` the text just goes on growing.
void JsonPieces::spill(std::string& out) const {
  if (!take || out.size() < bound) return;
  // `take` gets a view of `out`, which the next line empties, so it has to use or copy the bytes
  // before it returns.
  take(out);
  // The string is emptied and not replaced, because the writer that is still open goes on
  // appending to it.
  out.clear();
}

// With the default bound, 600,000 bytes gathered and 500,000 coming make 1,100,000, so the 600,000
// are handed over and 500,000 + 62,500 + 64 = 562,564 bytes are reserved. When the sum stays below
// the bound nothing happens, not even the reservation.
void JsonPieces::make_room(std::string& out, std::size_t coming) const {
  if (!take || out.size() + coming < bound) return;
  // A member that is past the bound by itself can arrive when nothing is gathered; the test keeps
  // an empty piece from being handed over.
  if (!out.empty()) take(out);
  out.clear();
  // Escapes make a text longer; most texts need few.
  out.reserve(coming + coming / 8 + 64);
}

namespace {

// Has the form `list` wants of an element writer: the string being written, then one entry. Both
// lists of left processes go through it.
void append_left_process(std::string& out, const LeftProcess& left) {
  CompactObject o(out);
  o.i32_or_null("pid", left.pid);
  o.text("command", left.command);
  o.close();
}

}  // namespace

// Passes no pieces, so the whole text is held in the one string returned.
std::string run_result_to_json(const RunResult& r) {
  std::string out;
  append_run_result_json(out, r);
  return out;
}

// With `pieces`, `out` holds on return only what was written after the last piece, and the caller
// has to hand over that rest itself. Text that was in `out` before the call goes out with the
// first piece.
void append_run_result_json(std::string& out, const RunResult& r, const JsonPieces* pieces) {
  CompactObject o(out);
  o.text("harness", r.harness);
  o.text_or_null("variant", r.variant);
  o.text("harness_id", r.harness_id);
  o.text("bin", r.bin);
  // `raw` is given text that is JSON already: the bare words true and false here, and further down
  // the finished objects of the telemetry and usage writers.
  o.raw("available", r.available ? "true" : "false");
  o.text("status", turn_status_word(r.status));
  o.text("prompt", r.prompt);
  o.text_or_null("model", r.model);
  o.text_or_null("observed_model", r.observed_model);
  o.i32_or_null("exit_code", r.exit_code);
  o.i32_or_null("signal", r.signal);
  o.u128_or_null("duration_ms", r.duration_ms);
  o.u64("attempts", r.attempts);
  if (r.telemetry) {
    o.raw("telemetry", execution_telemetry_to_json(*r.telemetry));
  } else {
    o.null("telemetry");
  }
  o.text_list("command", r.command);
  o.text("output_format", output_format_name(r.output_format));
  o.text_or_null("text", r.text);
  o.text_or_null("text_source", r.text_source);
  o.raw("usage", usage_to_json(r.usage));
  o.text_or_null("usage_source", r.usage_source);
  if (r.session_usage) {
    o.raw("session_usage", usage_to_json(*r.session_usage));
  } else {
    o.null("session_usage");
  }
  o.text_or_null("session_id", r.session_id);
  if (r.events) {
    // Each event is kept as its text: written as it is, never read back.
    const ActionEventLog& events = *r.events;
    // The list runs over positions, 0 to size - 1, because the log writes an event by its index. A
    // log without events still gives a list, while an absent log gives null.
    o.list("events", std::views::iota(std::size_t{0}, events.size()),
           [&events, pieces](std::string& into, std::size_t i) {
             events.append_json(into, i);
             // Draining after each whole event keeps the text gathered here to about the bound
             // plus one event. With the default bound and events of 300,000 bytes, the text is
             // handed over by the fourth at the latest.
             if (pieces != nullptr) pieces->spill(into);
           });
  } else {
    o.null("events");
  }
  o.text_or_null("events_source", r.events_source);
  if (r.structured) {
    o.json("structured", *r.structured);
  } else {
    o.null("structured");
  }
  // Three states are kept apart: null when no verdict is held, otherwise true or false. The first
  // test asks whether there is a value, the inner one what it is.
  if (r.schema_valid) {
    o.raw("schema_valid", *r.schema_valid ? "true" : "false");
  } else {
    o.null("schema_valid");
  }
  // The count is widened inside its optional, so a count of 0 is written as 0 and only an unset
  // one becomes null.
  o.u64_or_null("schema_attempts", r.schema_attempts
                                       ? std::optional<std::uint64_t>(*r.schema_attempts)
                                       : std::nullopt);
  o.text_or_null("schema_error", r.schema_error);
  // The word written has to be one of kFailureKindWords, since the table below reads it back
  // through them; `work` stands in the same relation to kWorkDoneWords.
  o.text_or_null("failure_kind",
                 r.failure_kind
                     ? std::optional<std::string>(std::string(failure_kind_word(*r.failure_kind)))
                     : std::nullopt);
  o.text_or_null("work", r.work ? std::optional<std::string>(std::string(work_done_word(*r.work)))
                                : std::nullopt);
  o.text_or_null("failure_kind_source", r.failure_kind_source);
  // The kept output is a result's longest text.
  if (pieces != nullptr) pieces->make_room(out, r.stdout_text.size() + r.stderr_text.size());
  // Both outputs were counted in the one make_room call, so nothing is handed over between them,
  // and the piece that carries them can be far longer than the bound.
  o.text("stdout", r.stdout_text);
  o.text("stderr", r.stderr_text);
  o.text_or_null("error", r.error);
  o.list("left_running", r.left_running, append_left_process);
  o.list("left_ended", r.left_ended, append_left_process);
  o.close();
}

// --- reading back ------------------------------------------------------------------------------

namespace {
using namespace base::record_vocabulary;

// Counts held 128 bits wide, of which JSON carries at most 64.
RecordResult<unsigned __int128> read_report_count(const ValueRef& v) {
  // Anything up to 18446744073709551615 passes. On failure the error of read_u64 is dropped and a
  // new one made, so that the message names the 128-bit width of the record.
  auto n = base::read_u64(v);
  if (!n) {
    // is_number_integer holds for signed and unsigned numbers alike, so the second test leaves the
    // signed ones, which is how a parsed negative is stored. Thus -5 is a value error, while 1.5,
    // "5" and null are type errors.
    const bool negative = v.json().is_number_integer() && !v.json().is_number_unsigned();
    return std::unexpected(negative ? v.value_error("u128") : v.type_error("u128"));
  }
  return static_cast<unsigned __int128>(*n);
}
// A constexpr name, so that it can stand as a template argument of `into` in the tables below.
constexpr auto read_opt_report_count = base::read_optional<read_report_count>;

// The harness's own instants stay as written.
RecordResult<std::string> read_report_millis_instant(const ValueRef& v) {
  // BASE_TRY returns at once with the error when the value is no text. The text is then only
  // checked and handed on unchanged, unlike in read_report_utc_instant, which gives back a
  // normalized form.
  auto text = BASE_TRY(base::read_text(v));
  if (!is_rfc3339_millis(text)) {
    return std::unexpected(v.error(
        "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"));
  }
  return text;
}

// Only `kind` and `index` have to be present. The two instants of an event are taken as plain text
// with no check of their form, unlike those of the telemetry. The array's size is written out, so
// a new row needs the number raised with it.
constexpr std::array<FieldSpec<ActionEvent>, 11> kReportEventFields{{
    {"kind", Presence::required, into<&ActionEvent::kind, base::read_text>},
    {"name", Presence::optional, into<&ActionEvent::name, read_opt_text>},
    {"input", Presence::optional, into<&ActionEvent::input, base::read_optional<base::read_any>>},
    {"output", Presence::optional, into<&ActionEvent::output, read_opt_text>},
    {"index", Presence::required, into<&ActionEvent::index, base::read_usize>},
    {"tool_call_id", Presence::optional, into<&ActionEvent::tool_call_id, read_opt_text>},
    {"started_at", Presence::optional, into<&ActionEvent::started_at, read_opt_text>},
    {"finished_at", Presence::optional, into<&ActionEvent::finished_at, read_opt_text>},
    {"duration_ms", Presence::optional, into<&ActionEvent::duration_ms, read_opt_report_count>},
    {"status", Presence::optional,
     into<&ActionEvent::status,
          base::read_optional<base::read_enum_in_order<ToolCallStatus, kToolCallStatusWords>>>},
    {"timing_source", Presence::optional,
     into<&ActionEvent::timing_source,
          base::read_optional<base::read_enum_in_order<TimingSource, kTimingSourceWords>>>},
}};
// Serves both the `events` of a result and read_report_action_event, so a change here alters the
// two together.
constexpr RecordSpec<ActionEvent> kReportEventSpec{
    "struct ActionEvent", kReportEventFields, SurplusForm::fewer_elements_in_array, false, true};

// All five keys are required, though four of them may be null: `"model_ms": null` reads as none,
// while an object without `model_ms` is refused. This fits the writer, which writes null for an
// absent value and does not leave the key out.
constexpr std::array<FieldSpec<ProviderMeasured>, 5> kMeasuredFields{{
    {"started_at", Presence::required,
     into<&ProviderMeasured::started_at, read_report_millis_instant>},
    {"finished_at", Presence::required,
     into<&ProviderMeasured::finished_at, base::read_optional<read_report_millis_instant>>},
    {"model_ms", Presence::required, into<&ProviderMeasured::model_ms, read_opt_report_count>},
    {"tool_ms", Presence::required, into<&ProviderMeasured::tool_ms, read_opt_report_count>},
    {"time_to_first_token_ms", Presence::required,
     into<&ProviderMeasured::time_to_first_token_ms, read_opt_report_count>},
}};
// The table has no row for `source`. read_report_telemetry has looked at it by then, and the
// record reader passes over keys it does not know.
constexpr RecordSpec<ProviderMeasured> kMeasuredSpec{"struct ProviderMeasuredWire", kMeasuredFields,
                                                     SurplusForm::fewer_elements_in_array, false,
                                                     true};
// The start goes through the normalizing reader, so it comes back in whole seconds, whereas a
// ProviderMeasured start keeps its milliseconds as written.
constexpr std::array<FieldSpec<PartialInvocation>, 1> kPartialFields{{
    {"started_at", Presence::required,
     into<&PartialInvocation::started_at, read_report_utc_instant>},
}};
constexpr RecordSpec<PartialInvocation> kPartialSpec{"struct PartialInvocationWire", kPartialFields,
                                                     SurplusForm::fewer_elements_in_array, false,
                                                     true};
// The count is read without read_optional, so a null `tool_ms` is a type error here, while for
// ProviderMeasured it means none.
constexpr std::array<FieldSpec<StdoutObserved>, 1> kObservedFields{{
    {"tool_ms", Presence::required, into<&StdoutObserved::tool_ms, read_report_count>},
}};
constexpr RecordSpec<StdoutObserved> kObservedSpec{"struct StdoutObservedWire", kObservedFields,
                                                   SurplusForm::fewer_elements_in_array, false,
                                                   true};

// The reader of each form, in the order of `kTelemetrySourceWords`.
constexpr std::array<RecordResult<ExecutionTelemetry> (*)(const ValueRef&,
                                                          const base::RecordOptions&),
                     std::variant_size_v<ExecutionTelemetry>>
    kTelemetryReaders = {base::read_alternative<ExecutionTelemetry, 0, kMeasuredSpec>,
                         base::read_alternative<ExecutionTelemetry, 1, kPartialSpec>,
                         base::read_alternative<ExecutionTelemetry, 2, kObservedSpec>};

RecordResult<ExecutionTelemetry> read_report_telemetry(const ValueRef& v) {
  // Members are looked up only in an object. An array, a text or a null therefore ends in the same
  // message as an object that lacks `source`.
  const auto source = v.json().is_object() ? v.member("source") : std::nullopt;
  if (!source || !source->json().is_string()) {
    return std::unexpected(v.error("execution telemetry is missing string field `source`"));
  }
  // A reference into the JSON value, not a copy. get_ref throws on any other type, so the
  // is_string test above has to come first.
  const std::string& word = source->json().get_ref<const std::string&>();
  const auto known = std::ranges::find(kTelemetrySourceWords, word);
  if (known == kTelemetrySourceWords.end()) {
    return std::unexpected(v.error(fmt::format("unknown execution telemetry source `{}`", word)));
  }
  // The word's position is the variant's index: the second word gives 1 and so the reader of
  // PartialInvocation. The word list must not be longer than the reader array, or this would index
  // past its end.
  return kTelemetryReaders[static_cast<std::size_t>(known - kTelemetrySourceWords.begin())](v, {});
}

// The writer always writes the prompt; a reader takes null or its absence as the empty text.
RecordStatus read_report_prompt(const ValueRef& v, RunResult& r) {
  auto prompt = BASE_TRY(read_opt_text(v));
  // After this a null prompt and an empty one are the same. A value of another type has already
  // left through BASE_TRY.
  r.prompt = prompt.value_or("");
  return {};
}

constexpr std::array<FieldSpec<LeftProcess>, 2> kLeftProcessFields{{
    {"pid", Presence::required, into<&LeftProcess::pid, base::read_i32>},
    {"command", Presence::required, into<&LeftProcess::command, base::read_text>},
}};
constexpr RecordSpec<LeftProcess> kLeftProcessSpec{
    "struct LeftProcess", kLeftProcessFields, SurplusForm::fewer_elements_in_array, false, true};

// Reports of earlier drivers have no such list, and null is none.
RecordResult<std::vector<LeftProcess>> read_left_processes(const ValueRef& v) {
  if (v.json().is_null()) return std::vector<LeftProcess>{};
  // An empty list gives the same empty vector as null does, so the two cannot be told apart
  // afterwards.
  return base::read_list<base::read_record_with<kLeftProcessSpec>>(v);
}

using RunRow = RunResult;
// The rows follow the writer's key order, which makes the two easy to compare. The writer writes
// every key, yet many are optional here, so a report without them still reads. `attempts` may be
// absent, but it has no read_optional around it, so it cannot be null.
constexpr std::array<FieldSpec<RunRow>, 36> kResultFields{{
    {"harness", Presence::required, into<&RunRow::harness, base::read_text>},
    {"variant", Presence::optional, into<&RunRow::variant, read_opt_text>},
    {"harness_id", Presence::required, into<&RunRow::harness_id, base::read_text>},
    {"bin", Presence::required, into<&RunRow::bin, base::read_text>},
    {"available", Presence::required, into<&RunRow::available, base::read_bool>},
    {"status", Presence::required,
     into<&RunRow::status, base::read_enum_in_order<TurnStatus, kTurnStatusWords>>},
    {"prompt", Presence::optional, read_report_prompt},
    {"model", Presence::optional, into<&RunRow::model, read_opt_text>},
    {"observed_model", Presence::optional, into<&RunRow::observed_model, read_opt_text>},
    {"exit_code", Presence::optional,
     into<&RunRow::exit_code, base::read_optional<base::read_i32>>},
    {"signal", Presence::optional, into<&RunRow::signal, base::read_optional<base::read_i32>>},
    {"duration_ms", Presence::optional, into<&RunRow::duration_ms, read_opt_report_count>},
    {"attempts", Presence::optional, into<&RunRow::attempts, base::read_u32>},
    {"telemetry", Presence::optional,
     into<&RunRow::telemetry, base::read_optional<read_report_telemetry>>},
    {"command", Presence::required, into<&RunRow::command, base::read_text_list>},
    {"output_format", Presence::required,
     into<&RunRow::output_format, base::read_enum_in_order<OutputFormat, kOutputFormatNames>>},
    {"text", Presence::optional, into<&RunRow::text, read_opt_text>},
    {"text_source", Presence::optional, into<&RunRow::text_source, read_opt_text>},
    {"usage", Presence::required, into<&RunRow::usage, read_usage>},
    {"usage_source", Presence::optional, into<&RunRow::usage_source, read_opt_text>},
    {"session_usage", Presence::optional,
     into<&RunRow::session_usage, base::read_optional<read_usage>>},
    {"session_id", Presence::optional, into<&RunRow::session_id, read_opt_text>},
    {"events", Presence::optional,
     into<&RunRow::events,
          base::read_optional<base::read_list<base::read_record_with<kReportEventSpec>>>>},
    {"events_source", Presence::optional, into<&RunRow::events_source, read_opt_text>},
    {"structured", Presence::optional,
     into<&RunRow::structured, base::read_optional<base::read_any>>},
    {"schema_valid", Presence::optional,
     into<&RunRow::schema_valid, base::read_optional<base::read_bool>>},
    {"schema_attempts", Presence::optional,
     into<&RunRow::schema_attempts, base::read_optional<base::read_u32>>},
    {"schema_error", Presence::optional, into<&RunRow::schema_error, read_opt_text>},
    {"failure_kind", Presence::optional,
     into<&RunRow::failure_kind,
          base::read_optional<base::read_enum_in_order<FailureKind, kFailureKindWords>>>},
    {"work", Presence::optional,
     into<&RunRow::work, base::read_optional<base::read_enum_in_order<WorkDone, kWorkDoneWords>>>},
    {"failure_kind_source", Presence::optional, into<&RunRow::failure_kind_source, read_opt_text>},
    {"stdout", Presence::required, into<&RunRow::stdout_text, base::read_text>},
    {"stderr", Presence::required, into<&RunRow::stderr_text, base::read_text>},
    {"error", Presence::optional, into<&RunRow::error, read_opt_text>},
    {"left_running", Presence::optional, into<&RunRow::left_running, read_left_processes>},
    {"left_ended", Presence::optional, into<&RunRow::left_ended, read_left_processes>},
}};
constexpr RecordSpec<RunRow> kResultSpec{"struct RunResult", kResultFields,
                                         SurplusForm::fewer_elements_in_array, false, true};

}  // namespace

// kPartialFields names this function before its definition, by way of the declaration in the
// header, so it has to stay outside the unnamed namespace.
base::RecordResult<std::string> read_report_utc_instant(const base::ValueRef& v) {
  auto text = BASE_TRY(base::read_text(v));
  auto normalized = parse_utc_instant(text);
  if (!normalized) return std::unexpected(v.error(std::move(normalized.error())));
  // The parser's result type differs from the one returned, so the text is moved out explicitly to
  // spare a copy.
  return std::move(*normalized);
}

base::RecordResult<RunResult> read_report_result(const base::ValueRef& v) {
  return base::read_record(v, kResultSpec);
}

ReadResult<ActionEvent> read_report_action_event(const base::Json& value) {
  return read_stored_record(value, kReportEventSpec);
}

// Wraps the bare value in a ValueRef so that the reader used inside a result serves here too.
ReadResult<ExecutionTelemetry> read_execution_telemetry(const base::Json& value) {
  auto telemetry = read_report_telemetry(base::ValueRef(value));
  // The two result types carry different errors, and only the message text is passed on.
  if (!telemetry) return std::unexpected(std::move(telemetry.error().message));
  return std::move(*telemetry);
}

}  // namespace bridlewick
