// libFuzzer target for the bridge's readers of what `bridlewick` prints: the whole input as a
// report (and as each section and event alone), and its lines as a streamed turn. Whatever reads
// must write back through the driver's writers and read again to the same text and records.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/domain/runner/run_result_json.hpp"
#include "driver/domain/turn/action_event.hpp"
#include "judge/bridge/stream_line.hpp"
#include "judge/bridge/turn_report.hpp"

namespace {

using namespace vantorel;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_protocol(const ProviderError& error) {
  const auto* failure = std::get_if<ProviderError::Provider>(&error.value);
  return failure && failure->kind == ProviderFailureKind::Protocol;
}

base::Json parsed(std::string_view text) {
  auto value = base::parse_json(text);
  check(value.has_value());
  return std::move(*value);
}

// A report that reads is written again; that text reads, and writes back unchanged.
void check_report(const base::Json& value) {
  auto report = bridlewick::read_run_report(value);
  auto turn = read_turn_report("respond", value);
  if (!report) {
    check(!turn && is_protocol(turn.error()));
    return;
  }
  if (turn) {
    check(turn->picked ? *turn->picked < turn->report.results.size() : turn->failure.has_value());
    (void)turn_reply(*turn);
  } else {
    check(is_protocol(turn.error()));
  }
  const std::string written = bridlewick::run_report_to_json(*report);
  auto again = bridlewick::read_run_report(parsed(written));
  check(again.has_value());
  check(bridlewick::run_report_to_json(*again) == written);
}

template <class T, class Write>
void check_section(const std::expected<T, std::string>& read, Write write,
                   std::expected<T, std::string> (*decode)(const base::Json&)) {
  if (!read) return;
  auto again = decode(parsed(write(*read)));
  check(again.has_value() && *again == *read);
}

void check_sections(const base::Json& value) {
  if (auto event = bridlewick::read_report_action_event(value)) {
    auto again =
        bridlewick::read_report_action_event(parsed(bridlewick::action_event_to_json(*event)));
    check(again.has_value() && *again == *event);
  }
  check_section(bridlewick::read_control_report(value), bridlewick::control_report_to_json,
                bridlewick::read_control_report);
  check_section(bridlewick::read_fallback_report(value), bridlewick::fallback_report_to_json,
                bridlewick::read_fallback_report);
  check_section(bridlewick::read_execution_telemetry(value),
                bridlewick::execution_telemetry_to_json, bridlewick::read_execution_telemetry);
}

// The lines as a streamed turn, stopped at an event of kind "stop". Every event the callback
// saw, written as the driver writes its envelope, reads back as the same event.
void check_stream(std::string_view text) {
  std::vector<bridlewick::ActionEvent> seen;
  const LiveEventCallback live = [&](const bridlewick::ActionEvent& event) {
    seen.push_back(event);
    return event.kind == "stop";
  };
  StreamRead read;
  bool over = false;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const bool was_over = over;
    const std::size_t events = read.events.size();
    over = read_stream_line(text.substr(at, end - at), read, live);
    check(!(read.error && read.stopped));
    if (over) check(read.error || read.stopped);
    if (was_over) check(over && read.events.size() == events);
    at = end + 1;
  }
  check(!read.stopped || (!seen.empty() && seen.back().kind == "stop"));
  // A report that broke no rule of the stream read as a report; whether it had a turn to pick is
  // its own matter.
  if (read.report && !*read.report) check(is_protocol(read.report->error()));

  for (const auto& event : seen) {
    const std::string line =
        R"({"type":"event","event":)" + bridlewick::action_event_to_json(event) + "}";
    std::vector<bridlewick::ActionEvent> again;
    StreamRead reread;
    (void)read_stream_line(line, reread, [&](const bridlewick::ActionEvent& e) {
      again.push_back(e);
      return false;
    });
    check(!reread.error && again.size() == 1 && again[0] == event);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = base::parse_json(text)) {
    check_report(*value);
    check_sections(*value);
  }
  check_stream(text);
  return 0;
}
