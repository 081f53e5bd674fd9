// A harness member's turn stopped at every step, by every stop that reaches a harness member, as
// one table: the stand-in claude replays what the real one printed up to the step and is held
// there, the member is stopped, and every row comes to the same ending: the turn `cancelled` with
// the words it had said and what it had spent, in report.json and turn-completed alike, the member
// dead of its cancellation (nothing that depends on it starts), the stop taken within the tool's
// grace (or, for a tool that ignores it, at the bound its grace sets), nothing the member started
// left running and its end free to be recorded.
//
// The stops, as they reach the member:
// - SinkAnswer: the member's stop flag raised while its event sink answers the step's event, the
//   moment a stop meets a tool that prints: how Ctrl-C and SIGTERM of the run (which raise every
//   member's flag), and `cancel --kill` through the run's process (which raises the member's),
//   land as the tool prints. Before, the sink's answer ended the turn at that line as `ok`.
// - Flag: the same forms landing while the tool is quiet at its step.
// - Cancel: `tessaloom cancel RUN MEMBER`, the member's stop file, found by the member's hook.
// - CancelKill: `cancel RUN MEMBER --kill`: the stop file, then SIGTERM to every process marked as
//   the member's and SIGKILL to what still runs at the stop's bound.
// - Bound: the flag, with a tool that ignores SIGTERM: the driver kills it once its grace is over,
//   before the run's stop bound would.
// The gates are a file the stand-in makes as it reaches its step and the sink's own call, never a
// sleep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/runstore/member_outcome.hpp"
#include "app/runstore/signals.hpp"
#include "app/scratch/scratch_process.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/stop_words.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/io/stand_in/mock_harness.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "driver/testing/turn_steps.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace tessaloom {
namespace {

using base::Json;
using Step = bridlewick::testing::TurnStep;
namespace fs = std::filesystem;

enum class Stop { SinkAnswer, Flag, Cancel, CancelKill, Bound };

// How the driver's words say the tool was stopped: it ended within its grace, it was killed when
// the grace ran out, or (under `cancel --kill`, whose own SIGTERM races the driver's) either that
// it ended within its grace or that it ended on that SIGTERM after the stop.
enum class Said { Ended, Killed, EndedOrSignalled };

struct Row {
  const char* name;
  Step step;
  Stop stop;
  Json text;   // the words the turn keeps; null: none
  Json usage;  // input and output tokens and cost, as report.json says them
  Said said;
};

// The words of each way the tool was stopped, for the tool at `tool`.
std::vector<std::string> words_of(Said said, const std::string& tool) {
  const std::string ended = fmt::format(
      "`{}` was cancelled: bridlewick asked it to stop (SIGTERM) and it ended within the 5 s it "
      "was given. Suggestion: re-run when the work should complete",
      tool);
  switch (said) {
    case Said::Ended:
      return {ended};
    case Said::Killed:
      return {fmt::format(
          "`{}` was cancelled: bridlewick asked it to stop (SIGTERM), and killed it and its "
          "process group when it had not ended within 5 s. Suggestion: re-run when the work "
          "should complete",
          tool)};
    case Said::EndedOrSignalled:
      return {ended, fmt::format("`{}` was cancelled: it ended on signal 15 (SIGTERM) after the "
                                 "run was asked to stop. Suggestion: re-run when the work should "
                                 "complete",
                                 tool)};
  }
  return {};
}

// Whether the member's event says of the usage what report.json says: every count the report
// gives, and none it leaves out.
::testing::AssertionResult same_usage(const Json& event, const Json& report) {
  for (const auto& [key, value] : report.items()) {
    const Json told = event.contains(key) ? event[key] : Json();
    if (told != value) {
      return ::testing::AssertionFailure()
             << key << ": " << told << " in the event, " << value << " in the report";
    }
  }
  return ::testing::AssertionSuccess();
}

// The kind of the event claude's line at the step is read as: what the member's sink answers.
const char* event_of(Step step) {
  switch (step) {
    case Step::FirstWords:
      return "message";
    case Step::ToolEvents:
      return "tool_call";
    case Step::SecondStep:
      return "tool_result";
    default:
      return nullptr;
  }
}

// The member's sink, raising the member's stop flag as it is asked about the event of `kind`:
// the stop lands in the middle of the member's answer to that event.
class StopInTheSinksAnswer final : public bridlewick::ActionEventSink {
 public:
  StopInTheSinksAnswer(std::shared_ptr<bridlewick::ActionEventSink> member,
                       std::shared_ptr<std::atomic<bool>> stop, std::string kind)
      : member_(std::move(member)), stop_(std::move(stop)), kind_(std::move(kind)) {}
  bool on_event(std::string_view identity, const bridlewick::ActionEvent& event) override {
    if (event.kind == kind_) stop_->store(true);
    return member_->on_event(identity, event);
  }

 private:
  std::shared_ptr<bridlewick::ActionEventSink> member_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::string kind_;
};

class MemberStopAtEveryStep : public testing::HarnessEngineFixture,
                              public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    run_dir_ = dir_.path() / "run";
    member_dir_ = run_dir_ / "members" / "m";
    fs::create_directories(member_dir_);
    fs::create_directories(run_dir_ / "signals");
    bin_.install("claude");
    for (const auto& [name, value] : bin_.child_env()) {
      if (name != "PATH") ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    testing::write_file(dir_.path() / "bridlewick.toml",
                        fmt::format("harnesses = [\"claude-code\"]\noutput_format = "
                                    "\"stream-json\"\n[harness.claude-code]\nbin = \"{}\"\n",
                                    (bin_.bin_dir() / "claude").string()));
  }
  void TearDown() override {
    for (const char* name : {bridlewick::kMockScriptEnv.data(), bridlewick::kMockRecordEnv.data(),
                             "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      ::unsetenv(name);
    }
  }

  fs::path reached() const { return dir_.path() / "reached"; }

  fs::path run_dir_;
  bridlewick::testing::MockHarnessBin bin_;
};

TEST_P(MemberStopAtEveryStep, EndsCancelledWithWhatTheTurnSaidAndSpent) {
  const Row& row = GetParam();
  Json out = Json::array();
  for (const std::string& line : bridlewick::testing::claude_stream_at(row.step)) {
    out.push_back(line);
  }
  out.push_back(Json{{"hold", reached().string()}});
  Json turn{{"stdout", out}, {"grandchild_sleep_ms", 300000}};
  if (row.stop == Stop::Bound) turn["ignore_sigterm"] = true;
  bin_.set_script(Json{{"turns", Json::array({turn})}});

  auto outcome = run(
      [&](bridlewick::RunRequest request, bridlewick::RunContext context, base::SpawnHook* hook) {
        const std::shared_ptr<std::atomic<bool>> flag = context.stop_flag;
        if (row.stop == Stop::SinkAnswer) {
          context.event_sink =
              std::make_shared<StopInTheSinksAnswer>(context.event_sink, flag, event_of(row.step));
        }
        // The stop comes once the tool stands at its step.
        std::jthread stopper([&, flag] {
          if (row.stop == Stop::SinkAnswer) return;
          if (!base::testing::eventually([&] { return fs::exists(reached()); })) return;
          switch (row.stop) {
            case Stop::Flag:
            case Stop::Bound:
              flag->store(true);
              break;
            case Stop::Cancel:
              EXPECT_TRUE(cancel_run(run_dir_, std::string("m"), false));
              break;
            case Stop::CancelKill:
              EXPECT_TRUE(cancel_run(run_dir_, std::string("m"), true));
              break;
            case Stop::SinkAnswer:
              break;
          }
        });
        return bridlewick::run_harnesses(std::move(request), std::move(context), hook);
      });
  ASSERT_TRUE(fs::exists(reached())) << "the turn never reached its step";
  const auto turn_processes = bridlewick::testing::read_pids(reached(), 2);

  EXPECT_FALSE(is_settled(outcome));
  const auto disposition = died(outcome);
  EXPECT_EQ(disposition.cause, FailureCause::Cancelled) << disposition.detail;
  const auto report = Json::parse(testing::read_file(member_dir_ / "report.json"));
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const Json& result = report["results"][0];
  EXPECT_EQ(result["status"], "cancelled") << result;
  EXPECT_EQ(result["text"], row.text) << result;
  const Json& usage = result["usage"];
  EXPECT_EQ(Json::array({usage["input_tokens"], usage["output_tokens"], usage["cost_usd"]}),
            row.usage)
      << result;
  EXPECT_THAT(
      words_of(row.said, (bin_.bin_dir() / "claude").string()),
      ::testing::Contains(base::testing::without_start_race(result["error"].get<std::string>())));
  // The member's death says the same, as the driver's summary of its run.
  EXPECT_EQ(disposition.detail,
            fmt::format("bridlewick: harness `claude-code` was cancelled {} (status cancelled); it "
                        "said: {}",
                        row.text.is_null() ? "before it finished" : "after it had begun its answer",
                        result["error"].get<std::string>()));
  // What the turn spent is what the member's events say it spent.
  const Json completed = events_.payload("turn-completed");
  EXPECT_TRUE(same_usage(completed["usage"], usage)) << completed;
  EXPECT_EQ(completed["lost"]["cause"], "cancelled") << completed;

  // Nothing the member started runs on, and its end can be recorded.
  for (const pid_t pid : turn_processes) {
    EXPECT_TRUE(bridlewick::testing::process_ended(pid)) << pid;
  }
  EXPECT_TRUE(base::testing::eventually(
      [&] { return find_scratch_processes(scratch_dir_text(member_dir_)).empty(); }));
  EXPECT_TRUE(hold_member_end(member_dir_).has_value());
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// What claude's stopped turn said and spent at each step, as the recordings hold it.
const Json kFirstWords = "I'll run the command.";
const Json kAnswer = "The scripted backend says: 42 otters.";
const Json kNothing;
const Json kNoUsage = Json::array({nullptr, nullptr, nullptr});
const Json kAnswerUsage = Json::array({12, 7, 0.000188});

const Row kRows[] = {
    {"SpawnedFlag", Step::Spawned, Stop::Flag, kNothing, kNoUsage, Said::Ended},
    {"SpawnedCancel", Step::Spawned, Stop::Cancel, kNothing, kNoUsage, Said::Ended},
    {"StartingCancelKill", Step::Starting, Stop::CancelKill, kNothing, kNoUsage,
     Said::EndedOrSignalled},
    {"FirstWordsSinkAnswer", Step::FirstWords, Stop::SinkAnswer, kFirstWords, kNoUsage,
     Said::Ended},
    {"FirstWordsCancel", Step::FirstWords, Stop::Cancel, kFirstWords, kNoUsage, Said::Ended},
    {"ToolEventsSinkAnswer", Step::ToolEvents, Stop::SinkAnswer, kFirstWords, kNoUsage,
     Said::Ended},
    {"ToolEventsFlag", Step::ToolEvents, Stop::Flag, kFirstWords, kNoUsage, Said::Ended},
    {"ToolEventsCancelKill", Step::ToolEvents, Stop::CancelKill, kFirstWords, kNoUsage,
     Said::EndedOrSignalled},
    {"ToolEventsBound", Step::ToolEvents, Stop::Bound, kFirstWords, kNoUsage, Said::Killed},
    {"SecondStepSinkAnswer", Step::SecondStep, Stop::SinkAnswer, kFirstWords, kNoUsage,
     Said::Ended},
    {"SecondStepCancel", Step::SecondStep, Stop::Cancel, kFirstWords, kNoUsage, Said::Ended},
    {"AnsweredFlag", Step::Answered, Stop::Flag, kAnswer, kAnswerUsage, Said::Ended},
    {"AnsweredCancelKill", Step::Answered, Stop::CancelKill, kAnswer, kAnswerUsage,
     Said::EndedOrSignalled},
};

INSTANTIATE_TEST_SUITE_P(Rows, MemberStopAtEveryStep, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace tessaloom
