// Harness members inside a whole run: the coordinator's phases, the member files and the engine
// together, with the driver scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

#include "app/harness/harness_engine.hpp"
#include "app/run/run_graph.hpp"
#include "app/testing/memory_writer.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

TEST(HarnessMembersInARun, EachTurnRunsInDependencyOrderWithItsOwnRequest) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "h.toml", "harnesses = [\"claude-code\"]  # the chain\n");
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: pair\nmembers:\n"
                      "  a:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    pre_turn:\n      - command: [echo, hello]\n"
                      "  b:\n    kind: bridlewick\n    bridlewick_config: h.toml\n"
                      "    task: b's own\n    deps: [a]\n");
  std::mutex mutex;
  std::vector<bridlewick::RunRequest> requests;
  HarnessEngineOptions options;
  options.run_driver = [&](bridlewick::RunRequest request, bridlewick::RunContext context,
                           base::SpawnHook*) -> bridlewick::DriverResult<bridlewick::RunOutcome> {
    bridlewick::ActionEvent event;
    event.kind = "tool_call";
    event.name = "Read";
    context.event_sink->on_event("claude-code", event);
    std::lock_guard lock(mutex);
    requests.push_back(request);
    return bridlewick::RunOutcome{};
  };
  MemberEngines engines;
  engines.harness = std::make_shared<HarnessMemberEngine>(options);

  RunInputs inputs;
  inputs.graph = (dir.path() / "graph.yaml").string();
  inputs.runs_dir = dir.path() / "runs";
  inputs.harness_program = "bridlewick";
  inputs.task = "the run's task";
  auto output = std::make_shared<std::string>();
  auto code = run_graph(inputs, std::make_unique<testing::MemoryWriter>(output), EnvSnapshot{},
                        nullptr, engines);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0u);

  std::vector<std::string> kinds;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);) {
    const auto envelope = base::Json::parse(line);
    kinds.push_back(envelope["kind"].get<std::string>() + ":" +
                    envelope["labels"].value("member", std::string()));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "graph-started:", "member-started:a", "pre-turn-context:a", "turn-started:a",
                       "turn-activity:a", "turn-completed:a", "member-settled:a",
                       "member-started:b", "turn-started:b", "turn-activity:b", "turn-completed:b",
                       "member-settled:b", "graph-settled:"}));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].prompts.front(),
            "<pre-turn-context>\n<view name=\"echo\">\nhello\n</view>\n</pre-turn-context>\n\n"
            "the run's task");
  EXPECT_EQ(requests[1].prompts.front(), "b's own");
  const auto run_dir = requests[1].config_files.front().parent_path().parent_path().parent_path();
  EXPECT_TRUE(std::filesystem::exists(run_dir / "members" / "a" / "report.json"));
  EXPECT_EQ(testing::read_file(requests[0].config_files.front()),
            "harnesses = [\"claude-code\"]  # the chain\n");
}

}  // namespace
}  // namespace tessaloom
