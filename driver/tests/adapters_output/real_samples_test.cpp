// Every real harness output sample goes through every reader in every format without a
// failure; the samples whose shapes the readers know give the values they show.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/adapters/output/final_text.hpp"
#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/adapters/output/tool_call_events.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/adapters/output/turn_timing.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/json/json.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using OF = OutputFormat;

const fs::path kSamples = fs::path(TESSALOOM_TESTDATA_DIR) / "harness-output";

std::string sample(std::string_view relative) {
  std::string text = ::base::testing::read_file_text(kSamples / relative);
  EXPECT_FALSE(text.empty()) << relative;
  return text;
}

TEST(RealSamples, EveryReaderTakesEverySample) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kSamples)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    ++files;
    std::string text = ::base::testing::read_file_text(entry.path());
    SCOPED_TRACE(entry.path().string());
    for (OF format : {OF::Text, OF::Json, OF::StreamJson}) {
      (void)extract_final_text(text, format);
      auto collected = collect_action_events(text, format);
      std::vector<ActionEvent> events = collected ? collected->events : std::vector<ActionEvent>{};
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

TEST(RealSamples, ClaudeCodeVerboseJsonArray) {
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
  // One array document is one value, not an object: the line signals read nothing from it
  // (the driver never asks claude-code for verbose json, which prints this array).
  EXPECT_FALSE(extract_session_id(text).has_value());
  EXPECT_FALSE(extract_usage(text).has_value());
}

TEST(RealSamples, CodexExecJson) {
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

TEST(RealSamples, CursorResultDocument) {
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

TEST(RealSamples, FailureTextsOfTheTools) {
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
      // codex prints its usage limit in its own event; as plain text no keyword applies.
      {"codex/issues/usage-limit-tui-v0.39.txt", D::Codex, std::nullopt},
  };
  for (const FailureSample& row : rows) {
    SCOPED_TRACE(row.file);
    auto signal = classify_failure_from_text(row.dialect, "", sample(row.file));
    EXPECT_EQ(signal ? std::optional(signal->kind) : std::nullopt, row.kind);
  }
}

}  // namespace
}  // namespace bridlewick

namespace bridlewick {
namespace {

// The one-walk reader gives what the separate readers give, on every sample in every format
// and on line output of every dialect.
TEST(RealSamples, OneWalkReaderAgreesWithTheSeparateReaders) {
  std::vector<std::string> texts;
  for (const auto& entry : fs::recursive_directory_iterator(kSamples)) {
    if (entry.is_regular_file()) texts.push_back(::base::testing::read_file_text(entry.path()));
  }
  texts.push_back(
      "{\"part\":{\"type\":\"tool\",\"tool\":\"t\",\"callID\":\"u\",\"state\":{\"status\":"
      "\"pending\"}}}\n"
      "{\"type\":\"step_finish\",\"part\":{\"tokens\":{\"input\":3}}}\n{\"part\":{\"type\":"
      "\"text\",\"text\":\"hi\"}}");
  texts.push_back(
      "{\"session_id\":\"\"}\n{\"type\":\"result\",\"result\":\"r\",\"sessionID\":\"s\"}\nprose");
  for (const std::string& text : texts) {
    for (OutputFormat format : {OutputFormat::Text, OutputFormat::Json, OutputFormat::StreamJson}) {
      TurnOutputReading reading = read_turn_output(text, format);
      EXPECT_EQ(reading.final_text, extract_final_text(text, format));
      EXPECT_EQ(reading.usage, extract_usage(text));
      EXPECT_EQ(reading.session_id, extract_session_id(text));
      auto events = collect_action_events(text, format);
      ASSERT_EQ(reading.events.has_value(), events.has_value());
      if (events) {
        EXPECT_EQ(reading.events->source, events->source);
        EXPECT_EQ(reading.events->events, events->events);
      }
    }
  }
}

}  // namespace
}  // namespace bridlewick
