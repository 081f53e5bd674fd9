// A turn's output read line by line as it arrives while only a bounded copy of it is kept:
// what the turn said comes from the whole stream, however much the child printed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/gate_file.hpp"
#include "base/text/bounded_capture.hpp"
#include "driver/domain/adapters/output/turn_output.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/domain/runner/turn_result.hpp"
#include "driver/io/turn/child_turn.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace bridlewick {
namespace {

using testing::shell_job;

constexpr std::size_t kBound =
    base::BoundedCapture::kDefaultHeadBytes + base::BoundedCapture::kDefaultTailBytes;

RunResult result_of(const ChildTurnOutput& output) {
  return build_turn_result(*find_harness_descriptor("claude-code"), "claude", {"claude", "-p"},
                           "prompt", std::nullopt, OutputFormat::StreamJson, output, nullptr, 1);
}

// 9 MB of progress lines, then the answer with its usage: the answer lies past the kept head.
TEST(ReadTurn, AnAnswerPastTheKeptBytesStillReachesTheResult) {
  TurnOutputReader reader(OutputFormat::StreamJson, std::nullopt);
  const ChildTurnOutput out = run_child_turn(
      shell_job("x=$(head -c 4000 /dev/zero | tr '\\0' x); i=0; while [ $i -lt 2300 ]; do "
                "printf '{\"type\":\"assistant\",\"session_id\":\"s1\",\"message\":{\"role\":"
                "\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"%s\"}]}}\\n' \"$x\"; "
                "i=$((i+1)); done; printf '%s\\n' '{\"type\":\"result\",\"result\":\"all done\","
                "\"usage\":{\"input_tokens\":7,\"output_tokens\":9}}'"),
      {}, TurnStreams{.reader = &reader});
  ASSERT_EQ(out.status, TurnStatus::Ok);
  EXPECT_LT(out.stdout_text.size(), kBound + 100);
  EXPECT_NE(out.stdout_text.find("byte(s) of output left out here]"), std::string::npos);
  EXPECT_TRUE(out.chunks.empty());
  const RunResult result = result_of(out);
  EXPECT_EQ(result.text, "all done");
  EXPECT_EQ(result.text_source, "stream-json:result");
  EXPECT_EQ(result.usage.input_tokens, 7u);
  EXPECT_EQ(result.usage.output_tokens, 9u);
  EXPECT_EQ(result.session_id, "s1");
  EXPECT_FALSE(result.failure_kind);
}

// An output handed over to the result builder gives the same result as one it only reads: its
// events, texts and timing are taken rather than copied, and nothing of them is lost.
TEST(ReadTurn, AHandedOverOutputGivesTheSameResult) {
  TurnOutputReader reader =
      turn_output_reader_for(*find_harness_descriptor("claude-code"), OutputFormat::StreamJson);
  const TurnJob job = shell_job(
      "i=0; while [ $i -lt 50 ]; do "
      "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\","
      "\"id\":\"t%s\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]}}\\n' $i; "
      "printf '{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\","
      "\"tool_use_id\":\"t%s\",\"content\":\"ok\"}]}}\\n' $i; i=$((i+1)); done; "
      "printf '%s\\n' '{\"type\":\"result\",\"result\":\"done\"}'; echo oops >&2");
  ChildTurnOutput out = run_child_turn(job, {}, TurnStreams{.reader = &reader});
  ASSERT_EQ(out.status, TurnStatus::Ok);
  RunnableJob runnable;
  runnable.executable = "claude";
  runnable.prompt = "prompt";
  runnable.descriptor = find_harness_descriptor("claude-code");
  runnable.output_format = OutputFormat::StreamJson;
  const RunResult read = build_job_result(runnable, job, out, nullptr, 1);
  ASSERT_TRUE(read.events);
  EXPECT_EQ(read.events->size(), 100u);
  EXPECT_EQ(read.stderr_text, "oops\n");
  const RunResult taken = build_job_result(runnable, job, std::move(out), nullptr, 1);
  EXPECT_EQ(taken.events, read.events);
  EXPECT_EQ(taken.stdout_text, read.stdout_text);
  EXPECT_EQ(taken.stderr_text, read.stderr_text);
  EXPECT_EQ(taken.text, read.text);
  EXPECT_EQ(taken.telemetry, read.telemetry);
}

// One line longer than the whole bound, without a line feed: its end is kept, not nothing.
TEST(ReadTurn, AnOverLongLineKeepsItsEnd) {
  TurnOutputReader reader(OutputFormat::Text, std::nullopt);
  const ChildTurnOutput out =
      run_child_turn(shell_job("head -c 10000000 /dev/zero | tr '\\0' y; printf 'THE END'"), {},
                     TurnStreams{.reader = &reader});
  ASSERT_EQ(out.status, TurnStatus::Ok);
  EXPECT_LT(out.stdout_text.size(), kBound + 100);
  EXPECT_TRUE(out.stdout_text.starts_with("yyyy"));
  EXPECT_TRUE(out.stdout_text.ends_with("yyyyTHE END"));
  const RunResult result = result_of(out);
  ASSERT_TRUE(result.text);
  EXPECT_TRUE(result.text->ends_with("THE END"));
}

// A turn without a reader keeps the head and the tail of each stream too, never the head only.
TEST(ReadTurn, APlainTurnKeepsTheHeadAndTailOfBothStreams) {
  const ChildTurnOutput out = run_child_turn(
      shell_job("printf 'OUT START'; head -c 10000000 /dev/zero | tr '\\0' o; printf 'OUT END'; "
                "printf 'ERR START' >&2; head -c 10000000 /dev/zero | tr '\\0' e >&2; "
                "printf 'ERR END' >&2"),
      {});
  ASSERT_EQ(out.status, TurnStatus::Ok);
  struct Kept {
    const std::string& text;
    std::string_view start;
    std::string_view end;
  };
  for (const Kept& kept : {Kept{out.stdout_text, "OUT START", "OUT END"},
                           Kept{out.stderr_text, "ERR START", "ERR END"}}) {
    EXPECT_LT(kept.text.size(), kBound + 100) << kept.start;
    EXPECT_TRUE(kept.text.starts_with(kept.start)) << kept.start;
    EXPECT_TRUE(kept.text.ends_with(kept.end)) << kept.start;
    EXPECT_NE(kept.text.find("byte(s) of output left out here]"), std::string::npos) << kept.start;
  }
}

// A turn's events are read once, as the lines come, and the report keeps each of them with the
// timing of the line that showed it: the result is written only once the call was read and the
// gate then held shut for a while.
TEST(ReadTurn, EventsReadAsTheyComeAreTheResultsEvents) {
  ::base::testing::TempDir dir;
  const ::base::testing::GateFile gate(dir.path() / "gate");
  TurnOutputReader reader(OutputFormat::StreamJson, std::nullopt);
  const ChildTurnOutput out = run_child_turn(
      shell_job("printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"role\":\"assistant\","
                "\"content\":[{\"type\":\"tool_use\",\"id\":\"u1\",\"name\":\"Bash\"}]}}'; " +
                gate.shell_wait() +
                "printf '%s\\n' '{\"type\":\"user\",\"message\":{\"content\":[{\"type\":"
                "\"tool_result\",\"tool_use_id\":\"u1\",\"content\":\"ok\"}]}}'"),
      {},
      TurnStreams{.on_line =
                      [&](std::string_view line) {
                        if (line.find("\"tool_use\"") != std::string_view::npos) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          gate.open();
                        }
                        return false;
                      },
                  .reader = &reader});
  const RunResult result = result_of(out);
  ASSERT_TRUE(result.events);
  ASSERT_EQ(result.events->size(), 2u);
  const ActionEvent& call = result.events->front();
  EXPECT_EQ(call.name, "Bash");
  ASSERT_TRUE(call.duration_ms);
  EXPECT_GE(*call.duration_ms, 199u);  // whole milliseconds lose at most one
  EXPECT_EQ(result.events->back().name, "Bash");
}

}  // namespace
}  // namespace bridlewick
