#include "base/proc/marked_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/gate_file.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

// A child of this test marked with `mark`, started once its shell set what the script sets.
ChildProcess marked_child(const std::string& mark, const std::string& script) {
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", script};
  spec.stdout_mode = ChildStdio::null;
  spec.stderr_mode = ChildStdio::null;
  spec.env_add = {{"TEST_MARK", mark}};
  auto child = ChildProcess::spawn(spec);
  EXPECT_TRUE(child) << (child ? "" : child.error().text);
  return std::move(*child);
}

// The mark finds every process at or below its scope by whole components, and never this one.
TEST(MarkedProcesses, AMarkFindsItsScopeAndWhatIsBelowIt) {
  const std::string scope = "scope-" + std::to_string(::getpid());
  testing::TempDir dir;
  const testing::GateFile ready_a(dir.path() / "a");
  const testing::GateFile ready_b(dir.path() / "b");
  const testing::GateFile ready_c(dir.path() / "c");
  ChildProcess at = marked_child(scope, ready_a.shell_open() + "exec sleep 300");
  ChildProcess below = marked_child(scope + "/7", ready_b.shell_open() + "exec sleep 300");
  ChildProcess beside = marked_child(scope + "7", ready_c.shell_open() + "exec sleep 300");
  ASSERT_TRUE(testing::eventually(
      [&] { return ready_a.opened() && ready_b.opened() && ready_c.opened(); }));
  // The shells have exec'd their sleep once the mark shows in the process's own environment.
  std::vector<FoundProcess> found;
  ASSERT_TRUE(testing::eventually([&] {
    found = find_marked_processes("TEST_MARK", scope);
    return found.size() == 2;
  }));
  EXPECT_EQ(found[0].pid, std::min(at.pid(), below.pid()));
  EXPECT_EQ(found[1].pid, std::max(at.pid(), below.pid()));
  EXPECT_EQ(find_marked_processes("TEST_MARK", scope + "/7").size(), 1u);

  const struct {
    const char* mark;
    const char* scope;
    bool within;
  } cases[] = {{"/runs/a", "/runs/a", true},   {"/runs/a/b", "/runs/a", true},
               {"/runs/ab", "/runs/a", false}, {"/runs/a/b", "/runs/a/", true},
               {"/runs", "/runs/a", false},    {"1.2/3", "1.2", true},
               {"1.2/31", "1.2/3", false}};
  for (const auto& c : cases) EXPECT_EQ(mark_within(c.mark, c.scope), c.within) << c.mark;
}

// Ending a list: a process that takes SIGTERM is gone without the grace running out, one that
// ignores it is killed when the grace has passed, and neither is left.
TEST(MarkedProcesses, EndingAListAsksFirstAndKillsWhatStays) {
  const std::string scope = "ending-" + std::to_string(::getpid());
  testing::TempDir dir;
  const testing::GateFile ready_a(dir.path() / "a");
  const testing::GateFile ready_b(dir.path() / "b");
  ChildProcess polite = marked_child(scope + "/a", ready_a.shell_open() + "exec sleep 300");
  ChildProcess stubborn =
      marked_child(scope + "/b", "trap '' TERM; " + ready_b.shell_open() + "exec sleep 300");
  ASSERT_TRUE(testing::eventually([&] { return ready_a.opened() && ready_b.opened(); }));
  std::vector<FoundProcess> found;
  ASSERT_TRUE(testing::eventually([&] {
    found = find_marked_processes("TEST_MARK", scope);
    return found.size() == 2;
  }));
  const EndedProcesses ended = end_processes(found, 300ms);
  EXPECT_EQ(ended.asked, 2u);
  EXPECT_EQ(ended.killed, 1u);
  EXPECT_TRUE(ended.resisted.empty());
  for (const FoundProcess& process : found) EXPECT_FALSE(still_running(process));
  EXPECT_TRUE(end_processes({}, 1h).resisted.empty());
}

}  // namespace
}  // namespace base
