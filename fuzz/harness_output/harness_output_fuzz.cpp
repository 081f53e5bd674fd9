// libFuzzer target for the readers of harness output: the JSON line readers, final text,
// usage and session signals, tool-call events of every dialect, turn timing and failure
// classification, over any bytes. Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"
#include "base/json/json.hpp"

namespace {

using namespace bridlewick;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (OutputFormat format : {OutputFormat::Text, OutputFormat::Json, OutputFormat::StreamJson}) {
    if (auto final_text = extract_final_text(text, format)) check(!final_text->source.empty());
    auto collected = collect_action_events(text, format);
    if (!collected) continue;
    for (std::size_t i = 0; i < collected->events.size(); ++i) {
      check(collected->events[i].index == i);
    }
    // The whole output once more through the live path, line by line.
    ExtractionContext context;
    for (const base::Json& value : split_ndjson_lines(text))
      (void)extract_tool_calls(context, value);

    // Chunks cut where the first byte says, the last piece unterminated.
    std::size_t step = size == 0 ? 1 : 1 + data[0] % 61;
    std::vector<TimedChunk> chunks;
    for (std::size_t at = 0; at < text.size(); at += step) {
      chunks.push_back({at, "2026-01-01T00:00:00.000Z", text.substr(at, step)});
    }
    for (auto telemetry :
         {std::optional<TimingTelemetry>{}, std::optional(TimingTelemetry::CodexEvents),
          std::optional(TimingTelemetry::OpencodeParts)}) {
      auto events = collected->events;
      TurnTiming timing =
          normalize_turn_events(events, chunks, TurnStatus::Cancelled, 1000, telemetry, true);
      if (timing.telemetry_complete) check(timing.model_ms.has_value());
    }
  }
  (void)extract_usage(text);
  (void)extract_session_id(text);
  (void)find_deferred_tool_use(text);
  std::size_t half = text.size() / 2;
  for (FailureDialect dialect :
       {FailureDialect::Other, FailureDialect::ClaudeCode, FailureDialect::Codex}) {
    (void)classify_failure_from_json(dialect, text);
    (void)classify_failure_from_text(dialect, text.substr(0, half), text.substr(half));
  }
  return 0;
}
