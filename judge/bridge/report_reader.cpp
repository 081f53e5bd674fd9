// The bridge's report reader: record tables over the driver's report records, with the few
// readers the driver's own writer never needed (enumeration words, the two instant forms, the
// tagged control events and telemetry).
#include "judge/bridge/report_reader.hpp"

#include <fmt/format.h>
#include <array>

#include "base/record/enum_reader.hpp"
#include "base/record/record_messages.hpp"
#include "base/record/record_vocabulary.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/time/utc_instant.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "driver/domain/turn/stored_record.hpp"

namespace vantorel {
namespace {
using namespace base::record_vocabulary;
using namespace bridlewick;

// Decodes the driver's JSON into its report types, or gives back a single error message. Each
// record has a table pairing a key with a reader for its value, and the tables nest: the report's
// rows read sessions, batches, fallbacks, control and results, and a result's rows read telemetry
// and events. Where a tag word decides the shape, a function looks at the tag first and then picks
// the table. A failed value read ends the decode, and the public functions at the end strip the
// error down to its text. No state is kept between calls but two word lists built on first use.
template <class E, std::size_t N>
std::array<std::string_view, N> words_of(std::string_view (*word)(E)) {
  std::array<std::string_view, N> out{};
  // Assumes the enumerators run from 0 to N-1 without gaps, as each index is cast to the
  // enumeration. One added beyond N would have no word here, so N must grow with the enumeration.
  for (std::size_t i = 0; i < N; ++i) out[i] = word(static_cast<E>(i));
  return out;
}

// The position is the value: reading casts the index to `BatchStrategy`, so "speed" gives 0 and
// "min-tokens" gives 1. Reordering the words would silently change what a report means.
constexpr std::array<std::string_view, 2> kBatchStrategyWords = {"speed", "min-tokens"};
// Here the order carries no meaning, because the matched word itself is stored and not its index.
constexpr std::array<std::string_view, 2> kSessionPhaseWords = {"create", "continue"};
constexpr std::array<std::string_view, 1> kControlVerbWords = {"interrupt"};
constexpr std::array<std::string_view, 3> kRefusalWords = {"unsupported", "no_active_turn",
                                                           "not_running"};
// Used only to list the accepted words in an error; the choice itself compares literals in
// `read_control_event`, so a new outcome has to be added in both places.
constexpr std::array<std::string_view, 2> kOutcomeWords = {"served", "refused"};

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. It is a function because `words_of` cannot run at compile time, and the reader template
// below takes the function itself as its argument.
const std::array<std::string_view, 5>& control_mechanism_words() {
  static const auto words = words_of<ControlMechanism, 5>(control_mechanism_name);
  return words;
}
const std::array<std::string_view, 11>& fall_through_words() {
  // The 11 must equal the number of reasons: a smaller number would leave the last reasons without
  // a word and so unreadable, and a larger one would ask for the word of a value that does not
  // exist.
  static const auto words = words_of<FallThroughReason, 11>(fall_through_reason_word);
  return words;
}

// For word lists fixed at compile time. The list is part of the template's type, so each pairing
// of an enumeration with its words becomes a plain function that a table row can name. The index
// found is cast straight to the enumeration, which makes the order of the words part of the
// contract.
template <class E, const auto& Words>
RecordResult<E> read_word(const ValueRef& v) {
  auto index = BASE_TRY(base::read_enum_index(v, Words));
  return static_cast<E>(index);
}
// The same for lists that exist only at run time: `Words` is a function, called at each read, so
// the list is built before it is searched.
template <class E, auto Words>
RecordResult<E> read_word_of(const ValueRef& v) {
  auto index = BASE_TRY(base::read_enum_index(v, Words()));
  return static_cast<E>(index);
}

// Counts the driver holds 128 bits wide, of which JSON carries at most 64.
RecordResult<unsigned __int128> read_wide_count(const ValueRef& v) {
  auto n = base::read_u64(v);
  if (!n) {
    // A negative whole number is the right type with a bad value, so -5 is reported as a value
    // error. Whatever else failed the 64-bit read, such as the text "5", is reported as a type
    // error. Both name the 128-bit width of the field and not the 64 bits actually read.
    const bool negative = v.json().is_number_integer() && !v.json().is_number_unsigned();
    return std::unexpected(negative ? v.value_error("u128") : v.type_error("u128"));
  }
  return static_cast<unsigned __int128>(*n);
}
constexpr auto read_opt_wide = base::read_optional<read_wide_count>;

// Only checks the form and hands the text back unchanged. The provider's measured times use this
// strict reader; the other instants go through the normalizing one below.
RecordResult<std::string> read_millis_instant(const ValueRef& v) {
  auto text = BASE_TRY(base::read_text(v));
  if (!is_rfc3339_millis(text)) {
    return std::unexpected(v.error(
        "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z"));
  }
  return text;
}

// Returns the parser's normalized text, which may differ from what the report contained, so the
// result should not be compared with the raw JSON. A parse failure keeps the parser's own message,
// attached to this value.
RecordResult<std::string> read_utc_instant(const ValueRef& v) {
  auto text = BASE_TRY(base::read_text(v));
  auto normalized = parse_utc_instant(text);
  if (!normalized) return std::unexpected(v.error(std::move(normalized.error())));
  return std::move(*normalized);
}

// --- sections -------------------------------------------------------------------------------

RecordStatus read_phase(const ValueRef& v, SessionReport& r) {
  auto index = BASE_TRY(base::read_enum_index(v, kSessionPhaseWords));
  // The index comes from a successful search of this same list, so it is within range.
  r.phase = std::string(kSessionPhaseWords[index]);
  return {};
}

constexpr std::array<FieldSpec<SessionReport>, 4> kSessionFields{{
    {"name", Presence::required, into<&SessionReport::name, base::read_text>},
    {"phase", Presence::required, read_phase},
    {"token", Presence::optional, into<&SessionReport::token, read_opt_text>},
    {"store_file", Presence::optional, into<&SessionReport::store_file, read_opt_text>},
}};
constexpr RecordSpec<SessionReport> kSessionSpec{"struct SessionReport", kSessionFields,
                                                 SurplusForm::fewer_elements_in_array, false, true};

constexpr std::array<FieldSpec<BatchReport>, 3> kBatchFields{{
    {"strategy", Presence::required,
     into<&BatchReport::strategy, read_word<BatchStrategy, kBatchStrategyWords>>},
    {"prompt_count", Presence::required, into<&BatchReport::prompt_count, base::read_usize>},
    {"forked", Presence::required, into<&BatchReport::forked, base::read_bool>},
}};
constexpr RecordSpec<BatchReport> kBatchSpec{"struct BatchReport", kBatchFields,
                                             SurplusForm::fewer_elements_in_array, false, true};

constexpr std::array<FieldSpec<FallThrough>, 3> kFallThroughFields{{
    {"harness", Presence::required, into<&FallThrough::harness, base::read_text>},
    {"reason", Presence::required,
     into<&FallThrough::reason, read_word_of<FallThroughReason, fall_through_words>>},
    {"detail", Presence::optional, into<&FallThrough::detail, read_opt_text>},
}};
// Has to stand before the fallback table, which names it as a template argument; the same holds
// for each spec that another table nests.
constexpr RecordSpec<FallThrough> kFallThroughSpec{
    "struct FallThrough", kFallThroughFields, SurplusForm::fewer_elements_in_array, false, true};

// The list of harnesses fallen through is required while the one that ran is optional, so a report
// in which none ran can still say which were tried and why.
constexpr std::array<FieldSpec<FallbackReport>, 3> kFallbackFields{{
    {"ran", Presence::optional, into<&FallbackReport::ran, read_opt_text>},
    {"fell_through", Presence::required,
     into<&FallbackReport::fell_through,
          base::read_list<base::read_record_with<kFallThroughSpec>>>},
    {"stopped_without_work", Presence::optional,
     into<&FallbackReport::stopped_without_work, base::read_bool>},
}};
// Serves two callers: the report's own `fallback` row and `decode_fallback_report`, so a change to
// the table alters both.
constexpr RecordSpec<FallbackReport> kFallbackSpec{
    "struct FallbackReport", kFallbackFields, SurplusForm::fewer_elements_in_array, false, true};

// --- control --------------------------------------------------------------------------------

template <class R>
RecordStatus read_verb(const ValueRef& v, R&) {
  // The word is checked but not stored, so a verb other than "interrupt" fails the whole event.
  // The record type is a template parameter only to let the served and the refused table share
  // this reader.
  auto index = BASE_TRY(base::read_enum_index(v, kControlVerbWords));
  (void)index;  // the one verb there is
  return {};
}
// Keeps the reason as its word, so the order of the refusal list is free to change.
RecordStatus read_refusal(const ValueRef& v, ControlRefused& r) {
  auto index = BASE_TRY(base::read_enum_index(v, kRefusalWords));
  r.reason = std::string(kRefusalWords[index]);
  return {};
}

// Has no row for `outcome`: that key chose this table, and the caller tells the record reader to
// skip it. Only a served event can say that it redirected the turn.
constexpr std::array<FieldSpec<ControlServed>, 3> kServedFields{{
    {"verb", Presence::required, read_verb<ControlServed>},
    {"at", Presence::required, into<&ControlServed::at, read_utc_instant>},
    {"redirected", Presence::optional, into<&ControlServed::redirected, base::read_bool>},
}};
constexpr RecordSpec<ControlServed> kServedSpec{"internally tagged enum ControlEvent",
                                                kServedFields, SurplusForm::fewer_elements_in_array,
                                                false, true};
constexpr std::array<FieldSpec<ControlRefused>, 3> kRefusedFields{{
    {"verb", Presence::required, read_verb<ControlRefused>},
    {"at", Presence::required, into<&ControlRefused::at, read_utc_instant>},
    {"reason", Presence::required, read_refusal},
}};
// Carries the same type name as the served spec, since both are shapes of one tagged event.
constexpr RecordSpec<ControlRefused> kRefusedSpec{
    "internally tagged enum ControlEvent", kRefusedFields, SurplusForm::fewer_elements_in_array,
    false, true};

// Reads the tag first, then the same object again with the table the tag selects. For example, an
// `outcome` of "refused" with a `reason` of "not_running" gives a `ControlRefused` whose reason is
// "not_running", while "served" would read `redirected` instead and require no reason. The object
// check comes first so that a list or a plain value gets a type error and not a complaint about a
// missing field.
RecordResult<ControlEvent> read_control_event(const ValueRef& v) {
  if (!v.json().is_object())
    return std::unexpected(v.type_error("internally tagged enum ControlEvent"));
  const auto outcome = v.member("outcome");
  if (!outcome) return std::unexpected(v.error(base::missing_field_message("outcome")));
  // Must come before the next line, which takes a string reference out of the JSON and needs the
  // value to be a string.
  if (!outcome->json().is_string()) return std::unexpected(outcome->type_error("a string"));
  const std::string& word = outcome->json().get_ref<const std::string&>();
  // The tag is no field of either table, so the record reader is told to pass over it.
  const base::RecordOptions skip{.skip_key = "outcome"};
  if (word == "served") {
    auto served = BASE_TRY(base::read_record(v, kServedSpec, skip));
    return ControlEvent{std::move(served)};
  }
  if (word == "refused") {
    auto refused = BASE_TRY(base::read_record(v, kRefusedSpec, skip));
    return ControlEvent{std::move(refused)};
  }
  // The error is attached to the tag's own value, not to the whole event, and lists the words that
  // would have been accepted.
  return std::unexpected(outcome->error(base::unknown_variant_message(word, kOutcomeWords)));
}

RecordResult<std::string> read_socket(const ValueRef& v) {
  auto text = BASE_TRY(base::read_text(v));
  // The empty test has to come first, as `front()` on an empty string is undefined. Only the
  // leading slash is checked here: "/run/a.sock" passes and "run/a.sock" is refused, but whether a
  // socket exists at the path is not looked at.
  if (text.empty() || text.front() != '/') {
    return std::unexpected(v.error(fmt::format("`{}` is not an absolute path", text)));
  }
  return text;
}

constexpr std::array<FieldSpec<ControlReport>, 3> kControlFields{{
    {"socket", Presence::required, into<&ControlReport::socket, read_socket>},
    {"mechanism", Presence::required,
     into<&ControlReport::mechanism, read_word_of<ControlMechanism, control_mechanism_words>>},
    {"interrupts", Presence::required,
     into<&ControlReport::interrupts, base::read_list<read_control_event>>},
}};
// Shared by the report's `control` row and `decode_control_report`, so a control section obeys the
// same rules inside a report and on its own.
constexpr RecordSpec<ControlReport> kControlSpec{"struct ControlReport", kControlFields,
                                                 SurplusForm::fewer_elements_in_array, false, true};

// --- telemetry ------------------------------------------------------------------------------

constexpr std::array<FieldSpec<ProviderMeasured>, 5> kMeasuredFields{{
    {"started_at", Presence::required, into<&ProviderMeasured::started_at, read_millis_instant>},
    {"finished_at", Presence::required,
     into<&ProviderMeasured::finished_at, base::read_optional<read_millis_instant>>},
    {"model_ms", Presence::required, into<&ProviderMeasured::model_ms, read_opt_wide>},
    {"tool_ms", Presence::required, into<&ProviderMeasured::tool_ms, read_opt_wide>},
    {"time_to_first_token_ms", Presence::required,
     into<&ProviderMeasured::time_to_first_token_ms, read_opt_wide>},
}};
// All five keys of this record are required, yet all but `started_at` have optional readers: the
// writer must include the key even when it has no measurement to give.
constexpr RecordSpec<ProviderMeasured> kMeasuredSpec{"struct ProviderMeasuredWire", kMeasuredFields,
                                                     SurplusForm::fewer_elements_in_array, false,
                                                     true};
// A partial invocation has only a start. Its instant goes through the normalizing reader, so it
// need not have the exact millisecond form that measured times must have.
constexpr std::array<FieldSpec<PartialInvocation>, 1> kPartialFields{{
    {"started_at", Presence::required, into<&PartialInvocation::started_at, read_utc_instant>},
}};
constexpr RecordSpec<PartialInvocation> kPartialSpec{"struct PartialInvocationWire", kPartialFields,
                                                     SurplusForm::fewer_elements_in_array, false,
                                                     true};
// Here `tool_ms` is a plain count and not an optional one, unlike the field of the same name in
// the measured record.
constexpr std::array<FieldSpec<StdoutObserved>, 1> kObservedFields{{
    {"tool_ms", Presence::required, into<&StdoutObserved::tool_ms, read_wide_count>},
}};
constexpr RecordSpec<StdoutObserved> kObservedSpec{"struct StdoutObservedWire", kObservedFields,
                                                   SurplusForm::fewer_elements_in_array, false,
                                                   true};

// Picks one of three shapes by the `source` word. For example, a `source` of "stdout_observed"
// with a `tool_ms` of 120 gives a `StdoutObserved` holding 120. Unlike the control events, a wrong
// tag is reported on the whole telemetry value.
RecordResult<ExecutionTelemetry> read_telemetry(const ValueRef& v) {
  // A value that is not an object is treated like one without the key, so both get the same
  // message, as does a `source` that is not a string.
  const auto source = v.json().is_object() ? v.member("source") : std::nullopt;
  if (!source || !source->json().is_string()) {
    return std::unexpected(v.error("execution telemetry is missing string field `source`"));
  }
  const std::string& word = source->json().get_ref<const std::string&>();
  if (word == "provider_measured") {
    auto measured = BASE_TRY(base::read_record(v, kMeasuredSpec));
    return ExecutionTelemetry{std::move(measured)};
  }
  if (word == "partial_invocation") {
    auto partial = BASE_TRY(base::read_record(v, kPartialSpec));
    return ExecutionTelemetry{std::move(partial)};
  }
  if (word == "stdout_observed") {
    auto observed = BASE_TRY(base::read_record(v, kObservedSpec));
    return ExecutionTelemetry{std::move(observed)};
  }
  // Quotes the word it met but does not list the accepted ones, so a new source needs only a
  // branch above.
  return std::unexpected(v.error(fmt::format("unknown execution telemetry source `{}`", word)));
}

// --- tool-call events -----------------------------------------------------------------------

// The driver's history reads its own events positionally too; a report or a stream carries them
// as objects only, and names the widths of their counts as the reader holds them.
constexpr std::array<FieldSpec<ActionEvent>, 11> kEventFields{{
    {"kind", Presence::required, into<&ActionEvent::kind, base::read_text>},
    {"name", Presence::optional, into<&ActionEvent::name, read_opt_text>},
    {"input", Presence::optional, into<&ActionEvent::input, base::read_optional<base::read_any>>},
    {"output", Presence::optional, into<&ActionEvent::output, read_opt_text>},
    {"index", Presence::required, into<&ActionEvent::index, base::read_usize>},
    {"tool_call_id", Presence::optional, into<&ActionEvent::tool_call_id, read_opt_text>},
    {"started_at", Presence::optional, into<&ActionEvent::started_at, read_opt_text>},
    {"finished_at", Presence::optional, into<&ActionEvent::finished_at, read_opt_text>},
    {"duration_ms", Presence::optional, into<&ActionEvent::duration_ms, read_opt_wide>},
    {"status", Presence::optional,
     into<&ActionEvent::status,
          base::read_optional<base::read_enum_in_order<ToolCallStatus, kToolCallStatusWords>>>},
    {"timing_source", Presence::optional,
     into<&ActionEvent::timing_source,
          base::read_optional<base::read_enum_in_order<TimingSource, kTimingSourceWords>>>},
}};
// Used for the events inside a result and by `decode_action_event` for a single one, so an event
// that reads in one place reads in the other.
constexpr RecordSpec<ActionEvent> kEventSpec{"struct ActionEvent", kEventFields,
                                             SurplusForm::fewer_elements_in_array, false, true};

// --- results and the report -----------------------------------------------------------------

RecordStatus read_optional_prompt(const ValueRef& v, RunResult& r) {
  auto prompt = BASE_TRY(read_opt_text(v));
  // The field is a plain string, so a result without a prompt of its own ends up with an empty
  // one, and later code cannot tell the two apart.
  r.prompt = prompt.value_or("");
  return {};
}

using R = RunResult;
// Rows pair the key in the JSON with a member whose name may differ: `stdout` and `stderr` land in
// `stdout_text` and `stderr_text`. The array size is written out, so adding a row means raising it
// too, or the table no longer compiles. Fields read through the driver's own word lists, such as
// `status` and `output_format`, depend on the order of those lists.
constexpr std::array<FieldSpec<R>, 31> kResultFields{{
    {"harness", Presence::required, into<&R::harness, base::read_text>},
    {"variant", Presence::optional, into<&R::variant, read_opt_text>},
    {"harness_id", Presence::required, into<&R::harness_id, base::read_text>},
    {"bin", Presence::required, into<&R::bin, base::read_text>},
    {"available", Presence::required, into<&R::available, base::read_bool>},
    {"status", Presence::required,
     into<&R::status, base::read_enum_in_order<TurnStatus, kTurnStatusWords>>},
    {"prompt", Presence::optional, read_optional_prompt},
    {"model", Presence::optional, into<&R::model, read_opt_text>},
    {"observed_model", Presence::optional, into<&R::observed_model, read_opt_text>},
    {"exit_code", Presence::optional, into<&R::exit_code, base::read_optional<base::read_i32>>},
    {"duration_ms", Presence::optional, into<&R::duration_ms, read_opt_wide>},
    {"telemetry", Presence::optional, into<&R::telemetry, base::read_optional<read_telemetry>>},
    {"command", Presence::required, into<&R::command, base::read_text_list>},
    {"output_format", Presence::required,
     into<&R::output_format, base::read_enum_in_order<OutputFormat, kOutputFormatNames>>},
    {"text", Presence::optional, into<&R::text, read_opt_text>},
    {"text_source", Presence::optional, into<&R::text_source, read_opt_text>},
    {"usage", Presence::required, into<&R::usage, read_usage>},
    {"usage_source", Presence::optional, into<&R::usage_source, read_opt_text>},
    {"session_id", Presence::optional, into<&R::session_id, read_opt_text>},
    {"events", Presence::optional,
     into<&R::events, base::read_optional<base::read_list<base::read_record_with<kEventSpec>>>>},
    {"events_source", Presence::optional, into<&R::events_source, read_opt_text>},
    {"structured", Presence::optional, into<&R::structured, base::read_optional<base::read_any>>},
    {"schema_valid", Presence::optional,
     into<&R::schema_valid, base::read_optional<base::read_bool>>},
    {"schema_attempts", Presence::optional,
     into<&R::schema_attempts, base::read_optional<base::read_u32>>},
    {"schema_error", Presence::optional, into<&R::schema_error, read_opt_text>},
    {"failure_kind", Presence::optional,
     into<&R::failure_kind,
          base::read_optional<base::read_enum_in_order<FailureKind, kFailureKindWords>>>},
    {"work", Presence::optional,
     into<&R::work, base::read_optional<base::read_enum_in_order<WorkDone, kWorkDoneWords>>>},
    {"failure_kind_source", Presence::optional, into<&R::failure_kind_source, read_opt_text>},
    {"stdout", Presence::required, into<&R::stdout_text, base::read_text>},
    {"stderr", Presence::required, into<&R::stderr_text, base::read_text>},
    {"error", Presence::optional, into<&R::error, read_opt_text>},
}};
constexpr RecordSpec<R> kResultSpec{"struct RunResult", kResultFields,
                                    SurplusForm::fewer_elements_in_array, false, true};

RecordStatus read_models(const ValueRef& v, RunReport& r) {
  auto models = BASE_TRY(base::read_optional<base::read_text_list>(v));
  // No list and an empty list both become an empty vector, as the member is not optional.
  r.models = models.value_or(std::vector<std::string>{});
  return {};
}

using P = RunReport;
// The top of the nesting: its rows name the session, batch, fallback, control and result specs,
// which is why this table comes last. `results` is required, and an error in any one result fails
// the whole report, so no partial report is returned.
constexpr std::array<FieldSpec<P>, 21> kReportFields{{
    {"schema_version", Presence::required, into<&P::schema_version, base::read_text>},
    {"bridlewick_version", Presence::required, into<&P::bridlewick_version, base::read_text>},
    {"prompt", Presence::required, into<&P::prompt, base::read_text>},
    {"model", Presence::optional, into<&P::model, read_opt_text>},
    {"models", Presence::optional, read_models},
    {"resume", Presence::optional, into<&P::resume, read_opt_text>},
    {"fork", Presence::required, into<&P::fork, base::read_bool>},
    {"session", Presence::optional,
     into<&P::session, base::read_optional<base::read_record_with<kSessionSpec>>>},
    {"permission_mode", Presence::required,
     into<&P::permission_mode, base::read_enum_in_order<PermissionMode, kPermissionModeNames>>},
    {"bypass_permissions", Presence::required, into<&P::bypass_permissions, base::read_bool>},
    {"dry_run", Presence::required, into<&P::dry_run, base::read_bool>},
    {"schema", Presence::optional, into<&P::schema, base::read_optional<base::read_any>>},
    {"schema_max_retries", Presence::optional,
     into<&P::schema_max_retries, base::read_optional<base::read_u32>>},
    {"batch", Presence::optional,
     into<&P::batch, base::read_optional<base::read_record_with<kBatchSpec>>>},
    {"fallback", Presence::optional,
     into<&P::fallback, base::read_optional<base::read_record_with<kFallbackSpec>>>},
    {"mock_rules", Presence::optional, into<&P::mock_rules, base::read_optional<base::read_any>>},
    {"spy_file", Presence::optional, into<&P::spy_file, read_opt_text>},
    {"history_file", Presence::optional, into<&P::history_file, read_opt_text>},
    {"config_files", Presence::required, into<&P::config_files, base::read_text_list>},
    {"control", Presence::optional,
     into<&P::control, base::read_optional<base::read_record_with<kControlSpec>>>},
    {"results", Presence::required,
     into<&P::results, base::read_list<base::read_record_with<kResultSpec>>>},
}};
constexpr RecordSpec<P> kReportSpec{"struct RunReport", kReportFields,
                                    SurplusForm::fewer_elements_in_array, false, true};

// Last step of each public decoder: keeps the message and drops the rest of the error record. The
// value is moved out, which avoids copying a whole report.
template <class T>
std::expected<T, std::string> message_only(RecordResult<T> read) {
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace

// The JSON is only read through a reference, so the caller keeps it and must not change it during
// the call.
std::expected<RunReport, std::string> decode_run_report(const base::Json& value) {
  return message_only(base::read_record(ValueRef(value), kReportSpec));
}

std::expected<ActionEvent, std::string> decode_action_event(const base::Json& value) {
  return message_only(base::read_record(ValueRef(value), kEventSpec));
}

// The result has two layers: an error means the section was malformed, while success with an empty
// optional means there was no control section. Callers have to test both before using the report.
std::expected<std::optional<ControlReport>, std::string> decode_control_report(
    const base::Json& value) {
  return message_only(base::read_optional<base::read_record_with<kControlSpec>>(ValueRef(value)));
}

std::expected<std::optional<FallbackReport>, std::string> decode_fallback_report(
    const base::Json& value) {
  return message_only(base::read_optional<base::read_record_with<kFallbackSpec>>(ValueRef(value)));
}

// Applies the telemetry reader directly and not a record spec, because the table is known only
// once `source` has been read.
std::expected<std::optional<ExecutionTelemetry>, std::string> decode_execution_telemetry(
    const base::Json& value) {
  return message_only(base::read_optional<read_telemetry>(ValueRef(value)));
}

}  // namespace vantorel
