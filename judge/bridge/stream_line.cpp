// The streamed turn's lines: each is one envelope, an event or the terminal report.
#include "judge/bridge/stream_line.hpp"

#include <fmt/format.h>

#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/domain/runner/run_result_json.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {
namespace {

// Returns what is wrong with the envelope, or nothing once it has been taken into `read`. The
// caller turns the text into a protocol error and adds the quoted line.
std::optional<std::string> read_envelope(const base::Json& object, StreamRead& read,
                                         const LiveEventCallback& live) {
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) {
    return "run stream envelope is missing string field `type`";
  }
  const std::string& word = type->get_ref<const std::string&>();
  if (word == "event") {
    const auto event = object.find("event");
    if (event == object.end()) return "event envelope is missing `event`";
    auto action = bridlewick::read_report_action_event(*event);
    if (!action) return action.error();
    // Kept before the callback is asked, so the event that makes it stop the turn is still among
    // the events of the stopped reply.
    if (auto tool = tool_event_from_action(*action)) read.events.push_back(std::move(*tool));
    // An empty callback is allowed and never stops the turn; the reading that follows a stop
    // passes none.
    if (live && live(*action)) read.stopped = true;
    return std::nullopt;
  }
  if (word == "result") {
    const auto report = object.find("report");
    if (report == object.end()) return "result envelope is missing `report`";
    auto decoded = bridlewick::read_run_report(*report);
    if (!decoded) return decoded.error();
    // The result is stored even when it is an error. Such a report does not break the stream: the
    // turn looks at it only after the child has ended.
    read.report = finish_turn_report("respond", std::move(*decoded), *report);
    return std::nullopt;
  }
  return fmt::format("unknown run stream envelope type `{}`", word);
}

}  // namespace

ProviderError stream_protocol_error(std::string message) {
  return ProviderError::unreadable_answer("respond", std::move(message));
}

bool read_stream_line(std::string_view raw, StreamRead& read, const LiveEventCallback& live) {
  if (read.error || read.stopped) return true;
  // Copied only when some byte has to be replaced.
  std::string repaired;
  // `line` may be a view into `repaired`, so that string has to live as long as the line is used.
  // An empty `repaired` means the raw bytes were already valid.
  if (!base::is_valid_utf8(raw)) repaired = base::utf8_lossy(raw);
  const std::string_view line = base::trim_white_space(repaired.empty() ? raw : repaired);
  if (line.empty()) return false;
  // Tested before parsing, so a second well-formed `result` line breaks the stream too, while
  // trailing blank lines have already been let through.
  if (read.report) {
    read.error = stream_protocol_error(
        fmt::format("streamed provider wrote a line after its terminal `result` line; got: {}",
                    quote_output(line)));
    return true;
  }
  auto value = base::parse_json(line);
  if (!value) {
    read.error =
        stream_protocol_error(fmt::format("streamed provider line was not valid JSON: {}; got: {}",
                                          value.error().render(), quote_output(line)));
    return true;
  }
  if (!value->is_object()) {
    read.error = stream_protocol_error(
        fmt::format("streamed provider line was not a JSON object; got: {}", quote_output(line)));
    return true;
  }
  if (auto broken = read_envelope(*value, read, live)) {
    read.error = stream_protocol_error(
        fmt::format("streamed provider line broke the bridlewick stream protocol: {}; got: {}",
                    *broken, quote_output(line)));
    return true;
  }
  // A `result` line answers false, so reading goes on to the end of output and a stray line after
  // the report is still noticed.
  return read.stopped;
}

}  // namespace vantorel
