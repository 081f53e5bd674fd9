#include "driver/io/runner/job_fanout.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "driver/domain/harness/harness_registry.hpp"
#include "driver/tests/turn/turn_test_support.hpp"

namespace bridlewick {
namespace {

// Workers the system refuses: with none started every job is a spawn error naming the cause and
// the process goes on; with one started it runs every job.
TEST(JobFanOut, AWorkerTheSystemRefusesEndsItsJobsAsSpawnErrors) {
  const std::vector<TurnJob> jobs = {testing::shell_job("echo a"), testing::shell_job("echo b")};
  TurnSpec spec;
  spec.descriptor = find_harness_descriptor("codex");
  ASSERT_NE(spec.descriptor, nullptr);
  const std::vector<TurnSpec> specs = {spec, spec};
  const struct {
    std::size_t allowed;  // workers the system starts before it refuses
    TurnStatus status;
  } cases[] = {{0, TurnStatus::SpawnError}, {1, TurnStatus::Ok}};
  for (const auto& c : cases) {
    std::size_t started = 0;
    const StartWorker refusing = [&](std::function<void()> work) {
      if (started == c.allowed) {
        throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
      }
      ++started;
      return std::jthread(std::move(work));
    };
    const std::vector<JobRun> runs = run_fan_out(jobs, specs, {}, 2, {}, {}, refusing);
    ASSERT_EQ(runs.size(), 2u);
    for (const JobRun& run : runs) {
      EXPECT_EQ(run.output.status, c.status) << c.allowed;
      if (c.status != TurnStatus::SpawnError) continue;
      EXPECT_EQ(run.runs, 0u);
      EXPECT_EQ(run.output.error,
                "failed to spawn `/bin/sh`: could not start the thread that runs the turn: "
                "Resource temporarily unavailable (os error 11). Suggestion: check the binary "
                "exists and is executable (`tessaloom health` shows which tools are "
                "installed)");
    }
  }
}

}  // namespace
}  // namespace bridlewick
