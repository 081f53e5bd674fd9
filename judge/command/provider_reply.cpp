// Reading a command provider's reply: the five reply records as record tables over the strict
// JSON reader's source tree, so that every refusal points at the place in the reply.
#include "judge/command/provider_reply.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json/json_reader.hpp"
#include "base/record/record_vocabulary.hpp"
#include "base/text/text_position.hpp"
#include "base/text/utf8.hpp"

namespace vantorel {
namespace {
using namespace base::record_vocabulary;

// The `usage` reader shared by all five payload tables, so a change here affects every role.
constexpr auto read_opt_usage = base::read_optional<bridlewick::read_reported_usage>;

// A record here may stop its array form after any value but its first, which every one of them
// requires; it ignores keys it does not name.
template <class R, std::size_t N>
constexpr RecordSpec<R> reply_spec(std::string_view expecting,
                                   const std::array<FieldSpec<R>, N>& fields) {
  return RecordSpec<R>{expecting, fields, SurplusForm::fewer_elements_in_array, true, true, 0};
}

// Keeps the kind the command wrote: `true` is not turned into 1, nor 1 into `true`. Whether that
// kind suits the query is unknown here and is left to `value_fits`, so 1 in answer to a boolean
// query reads well and is refused later. Strings, null, lists and objects are refused at once.
RecordResult<JudgeValue> read_judge_value(const ValueRef& v) {
  const base::Json& j = v.json();
  if (j.is_boolean()) return JudgeValue(j.get<bool>());
  if (j.is_number()) return JudgeValue(BASE_TRY(base::read_f64(v)));
  return std::unexpected(v.error("data did not match any variant of untagged enum JudgeValue"));
}

// An explicit null gives the same empty optional as no input, and `append_tool_event` then writes
// no `input` key for it. Any other JSON value is kept whole, whatever its shape.
RecordResult<std::optional<base::Json>> read_tool_input(const ValueRef& v) {
  if (v.json().is_null()) return std::optional<base::Json>();
  return std::optional<base::Json>(v.json());
}

// The row order is part of the protocol, because the array form is read by position: ["call",
// "search"] sets `kind` and `name` and leaves the rest at their defaults. Moving a row would
// change the meaning of such replies, and the first row has to stay a required one.
constexpr std::array<FieldSpec<ToolEvent>, 6> kToolEventFields{{
    {"kind", Presence::required, into<&ToolEvent::kind, base::read_text>},
    {"name", Presence::optional, into<&ToolEvent::name, read_opt_text>},
    {"input", Presence::optional, into<&ToolEvent::input, read_tool_input>},
    {"output", Presence::optional, into<&ToolEvent::output, read_opt_text>},
    {"index", Presence::optional, into<&ToolEvent::index, base::read_u64>},
    {"tool_call_id", Presence::optional, into<&ToolEvent::tool_call_id, read_opt_text>},
}};
constexpr auto kToolEventSpec = reply_spec("struct ToolEvent", kToolEventFields);

// Null is taken as an empty list, so {"events":null} and a reply without the key give the same
// result.
RecordResult<std::vector<ToolEvent>> read_events(const ValueRef& v) {
  if (v.json().is_null()) return std::vector<ToolEvent>();
  return base::read_list<base::read_record_with<kToolEventSpec>>(v);
}

// {"message":"hi"} is a complete reply, and in array form ["hi", true] sets `message` and `done`.
constexpr std::array<FieldSpec<RespondPayload>, 4> kRespondFields{{
    {"message", Presence::required, into<&RespondPayload::message, base::read_text>},
    {"done", Presence::optional, into<&RespondPayload::done, base::read_bool>},
    {"usage", Presence::optional, into<&RespondPayload::usage, read_opt_usage>},
    {"events", Presence::optional, into<&RespondPayload::events, read_events>},
}};

constexpr std::array<FieldSpec<UserPayload>, 3> kUserPayloadFields{{
    {"message", Presence::required, into<&UserPayload::message, base::read_text>},
    {"stop", Presence::optional, into<&UserPayload::stop, base::read_bool>},
    {"usage", Presence::optional, into<&UserPayload::usage, read_opt_usage>},
}};

// Only the shape is checked here. {"completion":false} is a good record, its reason left as the
// empty string, and becomes `NoInstruction` in `run_command_supervisor`, which also holds the
// rules that tie the fields together.
constexpr std::array<FieldSpec<SupervisorPayload>, 4> kSupervisorFields{{
    {"completion", Presence::required, into<&SupervisorPayload::completion, base::read_bool>},
    {"message", Presence::optional, into<&SupervisorPayload::message, read_opt_text>},
    {"reason", Presence::optional, into<&SupervisorPayload::reason, base::read_text>},
    {"usage", Presence::optional, into<&SupervisorPayload::usage, read_opt_usage>},
}};

// A verdict needs no reason: {"value":0.5} and [0.5] both read, and give the same record.
constexpr std::array<FieldSpec<JudgePayload>, 3> kJudgeFields{{
    {"value", Presence::required, into<&JudgePayload::value, read_judge_value>},
    {"reason", Presence::optional, into<&JudgePayload::reason, base::read_text>},
    {"usage", Presence::optional, into<&JudgePayload::usage, read_opt_usage>},
}};

// Blank text passes this table; `run_command_assess` refuses it afterwards.
constexpr std::array<FieldSpec<AssessmentPayload>, 2> kAssessmentFields{{
    {"text", Presence::required, into<&AssessmentPayload::text, base::read_text>},
    {"usage", Presence::optional, into<&AssessmentPayload::usage, read_opt_usage>},
}};

// Maps a payload type to its table, so that `read_provider_reply` needs no switch over roles. The
// primary template is an empty spec and still compiles, so a new payload needs its own
// specialization here as well as an instantiation at the end of the file.
template <class Payload>
constexpr RecordSpec<Payload> kReplySpec{};
template <>
constexpr auto kReplySpec<RespondPayload> = reply_spec("struct RespondPayload", kRespondFields);
template <>
constexpr auto kReplySpec<UserPayload> = reply_spec("struct UserPayload", kUserPayloadFields);
template <>
constexpr auto kReplySpec<SupervisorPayload> = reply_spec("struct SupervisorPayload",
                                                          kSupervisorFields);
template <>
constexpr auto kReplySpec<JudgePayload> = reply_spec("struct JudgePayload", kJudgeFields);
template <>
constexpr auto kReplySpec<AssessmentPayload> = reply_spec("struct AssessmentPayload",
                                                          kAssessmentFields);

}  // namespace

ProviderError provider_response_error(std::string_view role, std::string_view error,
                                      std::string_view reply) {
  return ProviderError::unreadable_answer(
      std::string(role), fmt::format("provider response was not valid JSON for `{}`: {}; got: {}",
                                     role, error, quote_output(reply)));
}

template <class Payload>
std::expected<Payload, ProviderError> read_provider_reply(std::string_view role,
                                                          std::string_view stdout_bytes) {
  // Copied only when some byte has to be replaced: a reply may be tens of mebibytes.
  std::string repaired;
  // Owns the repaired bytes for the rest of the call: `reply` may point into it, and the error
  // texts below still quote `reply`.
  if (!base::is_valid_utf8(stdout_bytes)) repaired = base::utf8_lossy(stdout_bytes);
  // An empty `repaired` means that no repair was needed. That is unambiguous, since empty output
  // is valid UTF-8 and invalid output leaves at least one replacement character.
  const std::string_view reply =
      base::trim_white_space(repaired.empty() ? stdout_bytes : std::string_view(repaired));
  // Tested after trimming, so a child that prints only a line feed gets the plain "no output"
  // message instead of a JSON error.
  if (reply.empty()) {
    return std::unexpected(
        ProviderError::unreadable_answer(std::string(role), std::string(kNoProviderOutput)));
  }
  // Repeated keys are refused while parsing, before the tables see the value. Otherwise a reply
  // with two `completion` keys would be settled by whichever one the tree kept.
  auto parsed =
      base::parse_json_with_source(reply, base::JsonReadOptions{.refuse_duplicate_keys = true});
  if (!parsed)
    return std::unexpected(provider_response_error(role, parsed.error().render(), reply));
  // Value and source tree are passed together so that a refused field can be traced to its place
  // in the text. Both belong to `parsed`, which therefore has to outlive this call.
  auto record = base::read_record(ValueRef(parsed->value, &parsed->source), kReplySpec<Payload>);
  if (!record) {
    // An error without a position of its own is reported at the position of the whole value, so
    // the message still names a line and column.
    const base::SourcePos at = record.error().pos.value_or(parsed->source.pos);
    return std::unexpected(
        provider_response_error(role, base::message_at(record.error().message, at), reply));
  }
  return std::move(*record);
}

// The template body lives in this file, so other files can link only against the payload types
// instantiated here.
template std::expected<RespondPayload, ProviderError> read_provider_reply<RespondPayload>(
    std::string_view, std::string_view);
template std::expected<UserPayload, ProviderError> read_provider_reply<UserPayload>(
    std::string_view, std::string_view);
template std::expected<SupervisorPayload, ProviderError> read_provider_reply<SupervisorPayload>(
    std::string_view, std::string_view);
template std::expected<JudgePayload, ProviderError> read_provider_reply<JudgePayload>(
    std::string_view, std::string_view);
template std::expected<AssessmentPayload, ProviderError> read_provider_reply<AssessmentPayload>(
    std::string_view, std::string_view);

}  // namespace vantorel
