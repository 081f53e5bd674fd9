// The controlled-turn loop against the stand-in harness: its overload reruns and the finished
// results it keeps beside the turn.
#include <gtest/gtest.h>

#include <memory>

#include "base/json/json.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/control/live_turn.hpp"
#include "driver/io/runner/controlled_dispatch.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

using base::Json;
using std::chrono::milliseconds;

// The failed turn names an overload and shows no item it produced, which is the case the loop may
// start again.
const std::string kOverloaded =
    R"({"type":"turn.failed","error":{"message":"busy","codex_error_info":"server_overloaded"}})";

// One codex job whose executable is the stand-in, planned as a controlled run plans it.
struct ControlledJob {
  testing::MockHarnessBin bin;
  // An entry here is either a job to start or a finished result, while jobs holds only those to
  // start. prompts runs parallel to planned, so an entry added to one needs its partner in the
  // other.
  std::vector<PlannedJob> planned;
  std::vector<TurnJob> jobs;
  std::vector<std::optional<std::string>> prompts{std::string("say ok")};
  std::shared_ptr<LiveTurn> live =
      std::make_shared<LiveTurn>(ControlMechanism::CodexAppServer, [](const std::string&) {});
  std::vector<milliseconds> slept;

  explicit ControlledJob(const std::vector<std::string>& answers) {
    const HarnessDescriptor* codex = find_harness_descriptor("codex");
    const std::string binary = bin.install(codex->binary).string();
    Json turns = Json::array();
    for (const std::string& answer : answers) {
      // One script entry answers one start: it waits for a line on stdin, prints its answer and
      // exits with 1.
      turns.push_back({{"read_stdin_lines", 1}, {"stdout", Json::array({answer})}, {"exit", 1}});
    }
    bin.set_script({{"turns", turns}});
    TurnJob job;
    job.argv = {binary, "app-server"};
    job.env = bin.child_env();
    jobs.push_back(job);
    RunnableJob runnable;
    runnable.executable = binary;
    runnable.prompt = "say ok";
    runnable.descriptor = codex;
    runnable.output_format = OutputFormat::Json;
    planned.emplace_back(runnable);
  }

  std::vector<RunResult> run(std::uint32_t overload_max) {
    LiveControl control;
    control.context = ControlContext{"/", PermissionMode::Auto, live, std::nullopt};
    control.prompts = prompts;
    // The sleep callback only notes each wait, so the backoff can be checked without spending the
    // time.
    return run_controlled_loop(planned, jobs, std::vector<std::string>{"codex"}, control, nullptr,
                               overload_max, TurnContext{},
                               [this](milliseconds ms) { slept.push_back(ms); });
  }
};

TEST(ControlledTurnLoop, AnOverloadWithoutWorkIsRerunUpToTheLimit) {
  ControlledJob twice({kOverloaded, kOverloaded, kOverloaded});
  auto results = twice.run(2);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].failure_kind, FailureKind::ServerOverloaded);
  // The limit counts reruns, not starts: one first start and two reruns make 3 records, with waits
  // of 100 and 200 ms between them.
  EXPECT_EQ(twice.bin.records("codex").size(), 3u);
  EXPECT_EQ(twice.slept, (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));

  // With a limit of 0 the first overload is final, so the second scripted answer stays unused and
  // no wait is asked for.
  ControlledJob once({kOverloaded, kOverloaded});
  results = once.run(0);
  EXPECT_EQ(results[0].failure_kind, FailureKind::ServerOverloaded);
  EXPECT_EQ(once.bin.records("codex").size(), 1u);
  EXPECT_TRUE(once.slept.empty());
}

TEST(ControlledTurnLoop, AFinishedResultIsTakenUnchangedBesideTheTurn) {
  ControlledJob job({R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})"});
  RunResult skipped;
  skipped.harness_id = "goose";
  skipped.available = false;
  // The finished result goes in front, so planned[1] belongs to jobs[0], and the results must
  // still come back in the order of planned.
  job.planned.insert(job.planned.begin(), skipped);
  job.prompts.insert(job.prompts.begin(), std::nullopt);
  auto results = job.run(2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].harness_id, "goose");
  EXPECT_FALSE(results[0].available);
  EXPECT_EQ(results[1].harness_id, "codex");
  // This answer exits with 1 too, but without an overload it is not rerun, though the limit would
  // allow it.
  EXPECT_EQ(job.bin.records("codex").size(), 1u);
}

}  // namespace
}  // namespace bridlewick
