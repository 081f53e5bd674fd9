// The run entry called in process, as a host that streams: the sink sees each event as it is
// recorded and can stop the turn.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

class StopAtFirstEvent : public ActionEventSink {
 public:
  bool on_event(std::string_view identity, const ActionEvent& event) override {
    seen.emplace_back(std::string(identity) + " " + event.kind);
    return true;
  }
  std::vector<std::string> seen;
};

TEST(StreamSink, StopOnTheFirstEventEndsTheTurnAndStopsTheChild) {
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
  auto sink = std::make_shared<StopAtFirstEvent>();
  RunContext context;
  context.event_sink = sink;
  auto outcome = run_harnesses(request, context);
  ASSERT_TRUE(outcome) << fmt_driver_error(outcome.error());
  EXPECT_TRUE(outcome->streamed);
  ASSERT_EQ(sink->seen.size(), 1u);
  EXPECT_EQ(sink->seen[0], "claude-code tool_call");
  ASSERT_EQ(outcome->report.results.size(), 1u);
  // No exit code: the stop ended the child, whose sleep was not waited out.
  EXPECT_EQ(outcome->report.results[0].status, TurnStatus::Ok);
  EXPECT_EQ(outcome->report.results[0].exit_code, std::nullopt);
}

}  // namespace
}  // namespace bridlewick
