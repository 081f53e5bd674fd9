// libFuzzer target for the command provider's reply reader: the input as the reply of each of
// the five roles. A refusal is a protocol error of the role that quotes the reply (repaired as
// UTF-8, whole or its head and tail); a reply that reads, written back as an object, reads again
// to the same record.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/error/provider_error.hpp"

namespace {

using namespace vantorel;
using base::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

Json usage_json(const std::optional<Usage>& usage) {
  if (!usage) return nullptr;
  auto value = base::parse_json(bridlewick::usage_to_json(*usage));
  check(value.has_value());
  return std::move(*value);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json event_json(const ToolEvent& event) {
  return Json::object({{"kind", event.kind},
                       {"name", optional_text(event.name)},
                       {"input", event.input.value_or(nullptr)},
                       {"output", optional_text(event.output)},
                       {"index", event.index},
                       {"tool_call_id", optional_text(event.tool_call_id)}});
}

Json reply_json(const RespondPayload& r) {
  Json events = Json::array();
  for (const auto& event : r.events) events.push_back(event_json(event));
  return Json::object({{"message", r.message},
                       {"done", r.done},
                       {"usage", usage_json(r.usage)},
                       {"events", std::move(events)}});
}
Json reply_json(const UserPayload& r) {
  return Json::object({{"message", r.message}, {"stop", r.stop}, {"usage", usage_json(r.usage)}});
}
Json reply_json(const SupervisorPayload& r) {
  return Json::object({{"completion", r.completion},
                       {"message", optional_text(r.message)},
                       {"reason", r.reason},
                       {"usage", usage_json(r.usage)}});
}
Json reply_json(const JudgePayload& r) {
  const Json value = std::holds_alternative<bool>(r.value) ? Json(std::get<bool>(r.value))
                                                           : Json(std::get<double>(r.value));
  return Json::object({{"value", value}, {"reason", r.reason}, {"usage", usage_json(r.usage)}});
}
Json reply_json(const AssessmentPayload& r) {
  return Json::object({{"text", r.text}, {"usage", usage_json(r.usage)}});
}

template <class Payload>
void check_role(std::string_view role, std::string_view text) {
  auto read = read_provider_reply<Payload>(role, text);
  if (!read) {
    const auto* failure = std::get_if<ProviderError::Provider>(&read.error().value);
    check(failure && failure->context == role && failure->kind == ProviderFailureKind::Protocol);
    if (failure->message != kNoProviderOutput) {
      // Repairing invalid bytes may triple the reply, so even an input of 4 KiB can be quoted by
      // its head and tail alone.
      const std::string reply(base::trim_white_space(base::utf8_lossy(text)));
      const std::string quoted = quote_output(reply);
      check(failure->message.ends_with("; got: " + quoted));
      check(reply.size() > 2 * kQuotedOutputBytes ? quoted.size() <= 2 * kQuotedOutputBytes + 96
                                                  : quoted == reply);
    }
    return;
  }
  // White space around the reply changes nothing.
  check(read_provider_reply<Payload>(role, "\n " + std::string(text) + " \n") == read);
  const std::string written = base::to_compact_json(reply_json(*read));
  auto again = read_provider_reply<Payload>(role, written);
  check(again.has_value() && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_role<RespondPayload>("respond", text);
  check_role<UserPayload>("user", text);
  check_role<SupervisorPayload>("supervisor", text);
  check_role<JudgePayload>("judge", text);
  check_role<AssessmentPayload>("assess", text);
  return 0;
}
