// Every real harness output sample goes through every reader in every format without a
// failure; the samples whose shapes the readers know give the values they show. The one-walk and
// line-fed readers agree with the separate readers on the samples and on made-up shapes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/testdata.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/json_lines.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using OF = OutputFormat;

// A test of the recorded outputs, skipped (or failed, when they are required) without them.
class RealSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    TESSALOOM_TESTDATA(samples_, ::base::testing::TestdataSuite::harness_output);
  }

  std::string sample(std::string_view relative) const {
    std::string text = ::base::testing::read_file_text(samples_ / relative);
    EXPECT_FALSE(text.empty()) << relative;
    return text;
  }

  // Every sample's text, in the folder walk's order.
  std::vector<std::string> every_sample() const {
    std::vector<std::string> texts;
    for (const auto& entry : fs::recursive_directory_iterator(samples_)) {
      if (entry.is_regular_file()) texts.push_back(::base::testing::read_file_text(entry.path()));
    }
    return texts;
  }

  fs::path samples_;
};

TEST_F(RealSamples, EveryReaderTakesEverySample) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(samples_)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    ++files;
    std::string text = ::base::testing::read_file_text(entry.path());
    SCOPED_TRACE(entry.path().string());
    for (OF format : {OF::Text, OF::Json, OF::StreamJson}) {
      (void)extract_final_text(text, format);
      auto collected = collect_action_events(text, format);
      ActionEventLog events = collected ? collected->events : ActionEventLog{};
      // Cut into small chunks, as a pipe delivers them, with the last piece unterminated.
      std::vector<TimedChunk> chunks;
      for (std::size_t at = 0; at < text.size(); at += 37) {
        chunks.push_back({at, "2026-01-01T00:00:00.000Z", text.substr(at, 37)});
      }
      for (auto telemetry :
           {std::optional<TimingTelemetry>{}, std::optional(TimingTelemetry::CodexEvents),
            std::optional(TimingTelemetry::OpencodeParts)}) {
        auto copy = events;
        (void)normalize_turn_events(copy, chunks, TurnStatus::Timeout, 5000, telemetry, true);
      }
    }
    (void)extract_usage(text);
    (void)extract_session_id(text);
    (void)find_deferred_tool_use(text);
    for (FailureDialect dialect :
         {FailureDialect::Other, FailureDialect::ClaudeCode, FailureDialect::Codex}) {
      (void)classify_failure_from_json(dialect, text);
      (void)classify_failure_from_text(dialect, text, text);
    }
  }
  EXPECT_GE(files, 40u);
}

TEST_F(RealSamples, ClaudeCodeVerboseJsonArray) {
  std::string text = sample("claude-code/fixtures/claude-code-action-sample-turns.fixture.json");
  auto final_text = extract_final_text(text, OF::Json);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->source, "content-blocks:text");
  EXPECT_TRUE(final_text->text.starts_with("Great! I've successfully completed"));
  auto collected = collect_action_events(text, OF::Json);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->source, "json:content-blocks");
  ASSERT_EQ(collected->events.size(), 10u);
  EXPECT_EQ(collected->events[2].kind, "tool_result");
  EXPECT_EQ(collected->events[2].name, "Read");
  EXPECT_EQ(collected->events[2].status, ToolCallStatus::Completed);
  // One array document holds the turn's messages: the line signals read them as lines.
  EXPECT_EQ(extract_session_id(text), "sample-session-id");
  EXPECT_EQ(extract_usage(text), (UsageReading{Usage{{}, {}, {}, {}, 0.0347}, "json"}));
}

TEST_F(RealSamples, CodexExecJson) {
  std::string text = sample("codex/docs/exec-json-docs-repo-sample.jsonl");
  EXPECT_EQ(extract_final_text(text, OF::Json),
            (FinalText{"Yep \u2014 there\u2019s a `README.md` in the repository root.",
                       "json:codex-agent-message"}));
  EXPECT_EQ(extract_usage(text), (UsageReading{Usage{24763, 122, 24448, {}, {}}, "json"}));
  EXPECT_EQ(extract_session_id(text), "0199a213-81c0-7800-8aa1-bbab2a035a53");
  auto collected = collect_action_events(text, OF::Json);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->source, "json:codex-items");
  ASSERT_EQ(collected->events.size(), 4u);
  EXPECT_EQ(collected->events[1].name, "command_execution");
  EXPECT_EQ(base::to_compact_json(*collected->events[1].input),
            R"({"command":"bash -lc ls","exit_code":0})");
  EXPECT_EQ(collected->events[1].status, ToolCallStatus::Completed);

  // The shortened docs sample starts a command that never completes.
  std::string official = sample("codex/docs/exec-json-official-docs-sample.jsonl");
  auto cut = collect_action_events(official, OF::Json);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->events.size(), 2u);
  EXPECT_EQ(cut->events[1].kind, "tool_call");
  EXPECT_FALSE(cut->events[1].status.has_value());

  // A top-level error event is not fatal; only a failed turn is classified.
  std::string partial = sample("codex/issues/exec-json-turn-failed-rollout-budget.partial.jsonl");
  EXPECT_EQ(classify_failure_from_json(FailureDialect::Codex, partial), std::nullopt);
  EXPECT_EQ(extract_final_text(partial, OF::Json)->text, "ok");
}

TEST_F(RealSamples, CursorResultDocument) {
  std::string text = sample("cursor/docs/json-success-shape.docs.json");
  EXPECT_EQ(extract_final_text(text, OF::Json),
            (FinalText{"<full assistant text>", "json:result"}));
  EXPECT_EQ(extract_session_id(text), "<uuid>");
}

struct FailureSample {
  const char* file;
  FailureDialect dialect;
  std::optional<FailureKind> kind;
};

TEST_F(RealSamples, FailureTextsOfTheTools) {
  using FK = FailureKind;
  using D = FailureDialect;
  const FailureSample rows[] = {
      {"claude-code/issues/usage-limit-pipe-epoch-v1.0.31.txt", D::ClaudeCode, FK::Quota},
      {"claude-code/issues/usage-limit-tui-v1.0.31.txt", D::ClaudeCode, FK::Quota},
      {"claude-code/issues/usage-limit-v2.1.116.txt", D::ClaudeCode, FK::Quota},
      {"claude-code/issues/usage-limit-v2.1.117.txt", D::ClaudeCode, FK::Quota},
      {"claude-code/issues/not-logged-in-v2.1.272.txt", D::ClaudeCode, FK::Auth},
      {"claude-code/issues/api-429-body-from-bug-report-v1.0.83.json", D::ClaudeCode,
       FK::RateLimit},
      {"claude-code/issues/api-error-max-output-tokens-v2.1.116.txt", D::ClaudeCode, std::nullopt},
      {"claude-code/issues/stream-json-requires-verbose-v2.1.59.txt", D::ClaudeCode, std::nullopt},
      {"crush/issues/max-retry-rate-limit-2025-08.txt", D::Other, FK::RateLimit},
      {"crush/issues/too-many-requests-tui-2026-05.txt", D::Other, FK::RateLimit},
      {"crush/issues/log-line-gemini-429-2025-07.json", D::Other, FK::RateLimit},
      // A spent plan's own words name it wherever they are printed (cursor says them so too).
      {"codex/issues/usage-limit-tui-v0.39.txt", D::Codex, FK::Quota},
  };
  for (const FailureSample& row : rows) {
    SCOPED_TRACE(row.file);
    auto signal = classify_failure_from_text(row.dialect, "", sample(row.file));
    EXPECT_EQ(signal ? std::optional(signal->kind) : std::nullopt, row.kind);
  }
}

// copilot's own failures as it printed them, footer and all: the cause is the failure's, never
// a figure of the footer.
TEST_F(RealSamples, CopilotsFailuresAreReadAboveItsFooter) {
  const struct {
    const char* file;
    std::optional<FailureKind> kind;
  } rows[] = {
      {"copilot/local/failure-badkey.txt", FailureKind::Auth},
      {"copilot/local/failure-ratelimit.txt", FailureKind::RateLimit},
      {"copilot/local/failure-servererror.txt", std::nullopt},
      {"copilot/local/failure-servererror-uuid401.stderr", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // What copilot printed, without the line that says how it was recorded.
    const std::string text = testing::without_source_line(sample(row.file));
    const auto signal = classify_failure_from_text(FailureDialect::Copilot, "", text);
    EXPECT_EQ(signal ? std::optional(signal->kind) : std::nullopt, row.kind);
  }
}

}  // namespace
}  // namespace bridlewick

namespace bridlewick {
namespace {

// The one-walk reader gives what the separate readers give on the text, in every format.
void expect_one_walk_agrees(const std::string& text) {
  // A printed text answer is text alone: none of its lines is read as the tool's JSON.
  const TurnOutputReading as_text = read_turn_output(text, OutputFormat::Text);
  EXPECT_EQ(as_text.final_text, extract_final_text(text, OutputFormat::Text));
  EXPECT_FALSE(as_text.usage);
  EXPECT_FALSE(as_text.session_id);
  EXPECT_FALSE(as_text.ending);
  EXPECT_FALSE(as_text.events);
  EXPECT_FALSE(as_text.json_failure);
  for (OutputFormat format : {OutputFormat::Text, OutputFormat::Json, OutputFormat::StreamJson}) {
    // A control protocol's lines are JSON lines in any format.
    TurnOutputReading reading =
        read_turn_output(text, format, FailureDialect::Other,
                         format == OutputFormat::Text ? StdoutKind::Protocol : StdoutKind::Printed);
    EXPECT_EQ(reading.final_text, extract_final_text(text, format));
    EXPECT_EQ(reading.usage, extract_usage(text));
    EXPECT_EQ(reading.session_id, extract_session_id(text));
    EXPECT_EQ(reading.ending, read_turn_ending(text));
    auto events = collect_action_events(text, format);
    ASSERT_EQ(reading.events.has_value(), events.has_value());
    if (events) {
      EXPECT_EQ(reading.events->source, events->source);
      EXPECT_EQ(reading.events->events, events->events);
    }
  }
}

TEST_F(RealSamples, OneWalkReaderAgreesWithTheSeparateReaders) {
  for (const std::string& text : every_sample()) expect_one_walk_agrees(text);
}

// Line output of the dialects the samples do not show.
TEST(TurnOutputShapes, OneWalkReaderAgreesWithTheSeparateReaders) {
  expect_one_walk_agrees(
      "{\"part\":{\"type\":\"tool\",\"tool\":\"t\",\"callID\":\"u\",\"state\":{\"status\":"
      "\"pending\"}}}\n"
      "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":3}}}\n{\"part\":{\"type\":"
      "\"text\",\"text\":\"hi\"}}");
  expect_one_walk_agrees(
      "{\"session_id\":\"\"}\n{\"type\":\"result\",\"result\":\"r\",\"sessionID\":\"s\"}\nprose");
}

}  // namespace
}  // namespace bridlewick

namespace bridlewick {
namespace {

// Lines as a pipe reader hands them over: each with its line feed, the last piece without one.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// The reader fed line by line as a turn runs gives what the readers of the whole text give, in
// every format; its timing is the timing of the same lines read after the turn.
void expect_line_fed_agrees(const std::string& text) {
  SCOPED_TRACE(text.substr(0, 120));
  const std::string repaired = base::utf8_lossy(text);
  {
    // A printed text answer is read whole, as text, whatever its lines hold.
    TurnOutputReader reader(OutputFormat::Text, TimingTelemetry::OpencodeParts, {},
                            FailureDialect::Codex);
    for (const std::string& line : lines_of(text)) reader.feed(line, 0, "");
    const TurnOutputReading fed = reader.finish(repaired, true);
    EXPECT_EQ(fed.final_text, read_turn_output(repaired, OutputFormat::Text).final_text);
    EXPECT_FALSE(fed.usage);
    EXPECT_FALSE(fed.session_id);
    EXPECT_FALSE(fed.ending);
    EXPECT_FALSE(fed.json_failure);
    EXPECT_FALSE(fed.billed_usage);
  }
  for (OutputFormat format : {OutputFormat::Text, OutputFormat::Json, OutputFormat::StreamJson}) {
    // A control protocol's lines are JSON lines in any format.
    const StdoutKind kind =
        format == OutputFormat::Text ? StdoutKind::Protocol : StdoutKind::Printed;
    std::vector<ActionEvent> sunk;
    TurnOutputReader reader(
        format, TimingTelemetry::OpencodeParts,
        [&](const ActionEvent& e) {
          sunk.push_back(e);
          return false;
        },
        FailureDialect::Codex, kind);
    std::vector<TimedChunk> chunks;
    for (const std::string& line : lines_of(text)) {
      chunks.push_back({chunks.size() * 10, "2026-01-01T00:00:00.000Z", base::utf8_lossy(line)});
      reader.feed(line, chunks.back().elapsed_ms, chunks.back().at);
    }
    const TurnOutputReading fed = reader.finish(repaired, true);
    const TurnOutputReading whole = read_turn_output(repaired, format, FailureDialect::Codex, kind);
    EXPECT_EQ(fed.final_text, whole.final_text);
    EXPECT_EQ(fed.usage, whole.usage);
    EXPECT_EQ(fed.session_id, whole.session_id);
    EXPECT_EQ(fed.deferred, whole.deferred);
    EXPECT_EQ(fed.ending, whole.ending);
    EXPECT_EQ(fed.json_failure, classify_failure_from_json(FailureDialect::Codex, repaired));
    EXPECT_EQ(fed.printed_structure, whole.printed_structure);
    EXPECT_EQ(whole.printed_structure,
              format != OutputFormat::Text && holds_json_structure(repaired));
    // Billed usage as the text classifier sees it: a login text counts only without it.
    EXPECT_EQ(classify_failure_from_text(FailureDialect::ClaudeCode, repaired, "not logged in",
                                         !fed.billed_usage),
              classify_failure_from_text(FailureDialect::ClaudeCode, repaired, "not logged in"));
    ASSERT_EQ(fed.events.has_value(), whole.events.has_value());
    if (!whole.events) continue;
    EXPECT_EQ(fed.events->source, whole.events->source);
    EXPECT_EQ(fed.events->events, whole.events->events);
    // Every finished event went to the sink as its line was read, in order.
    ASSERT_LE(sunk.size(), fed.events->events.size());
    for (std::size_t i = 0; i < sunk.size(); ++i) EXPECT_EQ(sunk[i], fed.events->events[i]);

    ActionEventLog timed_fed = fed.events->events;
    ActionEventLog timed_whole = whole.events->events;
    const TurnTiming a = fed.timing->finish(timed_fed, TurnStatus::Timeout, 5000, false);
    const TurnTiming b = normalize_turn_events(timed_whole, chunks, TurnStatus::Timeout, 5000,
                                               TimingTelemetry::OpencodeParts, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(timed_fed, timed_whole);
  }
}

TEST_F(RealSamples, TheLineFedReaderAgreesWithTheWholeTextReaders) {
  for (const std::string& text : every_sample()) expect_line_fed_agrees(text);
}

// The shapes where whole and lines differ: a document on one line, an array on one line, a
// document over several lines, broken UTF-8 and CRLF lines, prose among lone JSON scalars
// (no structure at all), and nothing.
TEST(TurnOutputShapes, TheLineFedReaderAgreesWithTheWholeTextReaders) {
  for (const std::string& text : {
           std::string("{\"type\":\"result\",\"result\":\"one line\",\"session_id\":\"s1\"}\n"),
           std::string("[{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\","
                       "\"id\":\"a\",\"name\":\"Bash\"},{\"type\":\"text\",\"text\":\"hi\"}]}}]"),
           // Qwen Code's json: the turn's messages in one array, on one line and spread out.
           std::string("[{\"type\":\"system\",\"session_id\":\"q1\"},{\"type\":\"result\","
                       "\"is_error\":true,\"result\":\"quota spent\",\"usage\":{\"input_"
                       "tokens\":4}}]\n"),
           std::string("[\n  {\"type\": \"system\", \"session_id\": \"q1\"},\n  {\"type\": "
                       "\"result\", \"result\": \"hi\", \"usage\": {\"input_tokens\": 4}}\n]\n"),
           std::string("{\n  \"result\": \"spread\",\n  \"usage\": {\"input_tokens\": 2}\n}\n"),
           std::string(
               "{\"result\":\"caf\xC3\"}\r\nprose \xFF\r\n{\"stop_reason\":\"tool_deferred\"}"),
           std::string("Error: not logged in. Run claude login.\n404\n\"quoted\"\n"),
           std::string(),
       }) {
    expect_line_fed_agrees(text);
  }
}

// A sink that asks to stop gets no later event; the reading still holds every event.
TEST(TurnOutputShapes, AStoppingSinkGetsNoMoreEventsWhileTheReadingKeepsThem) {
  int calls = 0;
  TurnOutputReader reader(OutputFormat::Json, std::nullopt, [&](const ActionEvent&) {
    ++calls;
    return true;
  });
  for (int i = 0; i < 3; ++i) {
    reader.feed("{\"type\":\"item.completed\",\"item\":{\"id\":\"c" + std::to_string(i) +
                    "\",\"type\":\"command_execution\",\"command\":\"ls\",\"exit_code\":0}}\n",
                0, "2026-01-01T00:00:00.000Z");
  }
  EXPECT_TRUE(reader.stop_requested());
  const TurnOutputReading reading = reader.finish("", false);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(reading.events);
  EXPECT_EQ(reading.events->events.size(), 3u);
}

}  // namespace
}  // namespace bridlewick
