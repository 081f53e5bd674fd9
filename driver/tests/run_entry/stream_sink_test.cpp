// The run entry called in process, as a host that streams: the sink sees each event as it is
// recorded and can stop the turn.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

// Answers the first event with a stop: the host's own (a turn it has seen enough of), or the
// run's, raised on the run's stop flag as it answers (a Ctrl-C that lands as the tool prints).
class StopAtFirstEvent : public ActionEventSink {
 public:
  explicit StopAtFirstEvent(std::shared_ptr<std::atomic<bool>> run_stop)
      : run_stop_(std::move(run_stop)) {}
  bool on_event(std::string_view identity, const ActionEvent& event) override {
    seen.emplace_back(std::string(identity) + " " + event.kind);
    if (run_stop_) run_stop_->store(true);
    return true;
  }
  std::vector<std::string> seen;

 private:
  std::shared_ptr<std::atomic<bool>> run_stop_;
};

// The host's own stop ends the turn at that line, `ok`; the run's stop, seen by the sink as it
// answers, ends it as stopped: `cancelled`, in the words of how the tool was stopped, and the
// run fails, said without a chain's words for its one harness. Before, the run's stop ended it
// `ok` as well.
TEST(StreamSink, StopOnTheFirstEventEndsTheTurnAndStopsTheChild) {
  for (const bool run_stop : {false, true}) {
    SCOPED_TRACE(run_stop ? "the run's stop" : "the host's own stop");
    testing::MockHarnessBin bin;
    const auto claude = bin.install("claude");
    bin.set_script(base::Json::parse(R"({"turns": [{"stdout": [
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"Bash\",\"input\":{}}]}}",
        "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"x\"}]}}"
        ], "sleep_ms": 20000}]})"));
    RunRequest request;
    request.no_config = true;
    request.prompts = {"p"};
    request.harnesses = {"claude-code"};
    request.stream = true;
    request.history = false;
    request.bin_overrides = {"claude-code=" + claude.string()};
    for (const auto& [name, value] : bin.child_env()) request.env.push_back(name + "=" + value);
    RunContext context;
    auto sink = std::make_shared<StopAtFirstEvent>(run_stop ? context.stop_flag : nullptr);
    context.event_sink = sink;
    auto outcome = run_harnesses(request, context);
    ASSERT_TRUE(outcome) << fmt_driver_error(outcome.error());
    EXPECT_TRUE(outcome->streamed);
    ASSERT_EQ(sink->seen.size(), 1u);
    EXPECT_EQ(sink->seen[0], "claude-code tool_call");
    ASSERT_EQ(outcome->report.results.size(), 1u);
    const RunResult& result = outcome->report.results[0];
    // No exit code: the stop ended the child, whose sleep was not waited out.
    EXPECT_EQ(result.exit_code, std::nullopt);
    if (!run_stop) {
      EXPECT_EQ(result.status, TurnStatus::Ok);
      EXPECT_FALSE(outcome->failed);
      continue;
    }
    EXPECT_EQ(result.status, TurnStatus::Cancelled);
    const std::string stopped =
        fmt::format("`{}` was cancelled: bridlewick asked it to stop (SIGTERM)", claude.string());
    EXPECT_EQ(result.error.value_or("").rfind(stopped, 0), 0u) << result.error.value_or("");
    EXPECT_TRUE(outcome->failed);
    EXPECT_EQ(outcome->failure_text.value_or("").rfind(
                  "bridlewick: harness `claude-code` was cancelled before it finished (status "
                  "cancelled); it said: " + stopped,
                  0),
              0u)
        << outcome->failure_text.value_or("");
  }
}

}  // namespace
}  // namespace bridlewick
