// libFuzzer target for the readers of harness output: the JSON line readers, final text,
// usage and session signals, tool-call events of every dialect, turn timing and failure
// classification, over any bytes; then a whole finished turn of every harness in every format,
// read from the captured text and from its lines as a live turn feeds them, with the bytes as
// its standard output, its standard error (a stats footer) and the usage file it wrote, after
// earlier runs of a session whose running totals are known, unknown or fresh. Built and run by
// `make fuzz` (see fuzz/CMakeLists.txt).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/child_turn_output.hpp"
#include "driver/domain/runner/run_result_json.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/domain/runner/turn_spend.hpp"

namespace {

using namespace bridlewick;

void check(bool ok) {
  if (!ok) std::abort();
}

// The recordings open with a line saying where they came from, which no tool printed.
std::string_view without_source_line(std::string_view text) {
  if (!text.starts_with("# source:")) return text;
  const std::size_t end = text.find('\n');
  return end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
}

// Running totals a session reached before the turn, made from the input's last bytes so that a
// split below, at and above what the output reports is reached.
Usage totals_from(std::string_view text) {
  Usage totals;
  const std::uint64_t seed = text.empty() ? 0 : static_cast<unsigned char>(text.back());
  totals.input_tokens = seed * 7;
  totals.output_tokens = seed % 3 == 0 ? std::optional<std::uint64_t>() : seed;
  totals.cost_usd = static_cast<double>(seed) / 1000.0;
  return totals;
}

// One finished turn of `descriptor` in `format`, as the runner builds its result; the result
// must come out as one JSON document, as report.json and the event stream carry it.
void read_finished_turn(const HarnessDescriptor& descriptor, OutputFormat format,
                        std::string_view text, bool fed_live, const TurnSpend& before) {
  ChildTurnOutput output;
  output.duration_ms = 1000;
  output.started_at = "2026-01-01T00:00:00.000Z";
  output.finished_at = "2026-01-01T00:00:01.000Z";
  output.stdout_text = std::string(text);
  output.stderr_text = std::string(text);
  output.exit_code = text.size() % 2 == 0 ? 0 : 1;
  output.status = *output.exit_code == 0 ? TurnStatus::Ok : TurnStatus::Nonzero;
  // A tool asked for a usage file may have written none; its stats footer is read then.
  output.asked_usage_file = descriptor.usage_file_flag.has_value();
  if (output.asked_usage_file && text.size() % 4 < 2) output.usage_file_text = std::string(text);
  if (fed_live) {
    TurnOutputReader reader = turn_output_reader_for(descriptor, format);
    // Each line with its line feed, as the child's reader hands them over.
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = std::min(text.find('\n', pos), text.size() - 1);
      reader.feed(text.substr(pos, end + 1 - pos), pos, output.started_at);
      pos = end + 1;
    }
    output.reading = std::make_shared<TurnOutputReading>(reader.finish(text, true));
  }
  const RunResult result = build_turn_result(descriptor, std::string(descriptor.binary),
                                             {std::string(descriptor.binary)}, "prompt",
                                             std::nullopt, format, output, nullptr, 1, before);
  check(base::parse_json(run_result_to_json(result)).has_value());

  // The spend of the same run counted after a run of a session with those totals, twice over.
  TurnSpend spend = before;
  const RunSpend run = run_spend_of(output);
  for (int i = 0; i < 2; ++i) (void)spend.add_run(descriptor.id, run);
  (void)unsplit_usage(spend.own(), spend.session_totals());
  (void)spend.continued();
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
  (void)usage_of_usage_file(text);
  (void)usage_of_stderr_footer(text);

  // Every harness reads the output once, each in a format of its own that shifts with the
  // input's length, so that one input reaches all three formats and every harness meets each
  // format as the fuzzer grows and cuts it.
  const std::string_view output = without_source_line(text);
  const TurnSpend starts[] = {TurnSpend(), TurnSpend(SessionStart::continuing(std::nullopt)),
                              TurnSpend(SessionStart::continuing(totals_from(output)))};
  constexpr OutputFormat kFormats[] = {OutputFormat::Text, OutputFormat::Json,
                                       OutputFormat::StreamJson};
  std::size_t turn = size;
  for (const HarnessDescriptor& descriptor : harness_registry()) {
    const OutputFormat format = kFormats[turn % std::size(kFormats)];
    // A live turn of the format the harness streams in, the others as captured.
    const bool fed_live = descriptor.streaming_format == format;
    read_finished_turn(descriptor, format, output, fed_live,
                       starts[(turn / std::size(kFormats)) % std::size(starts)]);
    ++turn;
  }
  return 0;
}
