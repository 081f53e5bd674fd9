#include "base/proc/marked_processes.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fs/file_lock.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/flock_holder.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/proc/process_token.hpp"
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

// Ending a list: a process that takes SIGTERM is gone without the grace running out, so is one
// that stands stopped when it comes (a terminal's stop: it is continued to act on it), one that
// ignores it is killed when the grace has passed, and none is left.
TEST(MarkedProcesses, EndingAListAsksFirstAndKillsWhatStays) {
  const std::string scope = "ending-" + std::to_string(::getpid());
  testing::TempDir dir;
  const testing::GateFile ready_a(dir.path() / "a");
  const testing::GateFile ready_b(dir.path() / "b");
  const testing::GateFile ready_c(dir.path() / "c");
  ChildProcess polite = marked_child(scope + "/a", ready_a.shell_open() + "exec sleep 300");
  ChildProcess stubborn =
      marked_child(scope + "/b", "trap '' TERM; " + ready_b.shell_open() + "exec sleep 300");
  ChildProcess stopped =
      marked_child(scope + "/c", ready_c.shell_open() + "kill -STOP $$; exec sleep 300");
  ASSERT_TRUE(testing::eventually(
      [&] { return ready_a.opened() && ready_b.opened() && ready_c.opened(); }));
  ASSERT_TRUE(testing::eventually([&] {
    const auto stat = read_stat_text(stopped.pid());
    const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
    return links && links->state == 'T';
  }));
  std::vector<FoundProcess> found;
  ASSERT_TRUE(testing::eventually([&] {
    found = find_marked_processes("TEST_MARK", scope);
    return found.size() == 3;
  }));
  const EndedProcesses ended = end_processes(found, 300ms);
  EXPECT_EQ(ended.asked, 3u);
  EXPECT_EQ(ended.killed, 1u);
  EXPECT_TRUE(ended.resisted.empty());
  for (const FoundProcess& process : found) EXPECT_FALSE(still_running(process));
  EXPECT_TRUE(end_processes({}, 1h).resisted.empty());
}

// A process that cleared its environment is found by the token it kept, one that closed its
// descriptors by its mark, and one of neither by neither; the token's holders never include this
// process, which holds it too.
TEST(MarkedProcesses, ATokenFindsWhatClearedItsEnvironment) {
  auto token = make_process_token("test");
  ASSERT_TRUE(token) << token.error().text;
  auto other = make_process_token("other");
  ASSERT_TRUE(other);
  EXPECT_NE(token->id, other->id);
  const std::string scope = "token-" + std::to_string(::getpid());
  testing::TempDir dir;
  const testing::GateFile kept(dir.path() / "kept");
  const testing::GateFile closed(dir.path() / "closed");
  const int fd = token->fd.get();
  const auto start = [&](const std::string& mark, const std::string& script, bool keep_token) {
    ChildSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    spec.stdout_mode = ChildStdio::null;
    spec.stderr_mode = ChildStdio::null;
    spec.env_add = {{"TEST_MARK", mark}};
    if (keep_token) spec.pre_exec.push_back([fd] { return keep_across_exec(fd); });
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error().text);
    return std::move(*child);
  };
  // `env -i` keeps the descriptors and drops the mark; the other shell closes the token.
  ChildProcess cleared = start("elsewhere", kept.shell_open() + "exec env -i /bin/sleep 300", true);
  ChildProcess marked = start(
      scope, "exec " + std::to_string(fd) + ">&-; " + closed.shell_open() + "exec sleep 300", true);
  ASSERT_TRUE(testing::eventually([&] { return kept.opened() && closed.opened(); }));
  std::vector<FoundProcess> found;
  ASSERT_TRUE(testing::eventually([&] {
    const ProcessMarks look = ProcessMarks::read_with_held("TEST_MARK", kTokenLinkPrefix);
    found = look.within_or_holding(scope, token->id);
    return found.size() == 2 && look.holding(token->id).size() == 1 &&
           look.holding(other->id).empty();
  }));
  EXPECT_EQ(found[0].pid, std::min(cleared.pid(), marked.pid()));
  EXPECT_EQ(found[1].pid, std::max(cleared.pid(), marked.pid()));
  // Without being asked for, held descriptors are not looked at.
  EXPECT_TRUE(ProcessMarks::read("TEST_MARK").holding(token->id).empty());
  // Named by what it runs once its exec is through.
  EXPECT_TRUE(
      testing::eventually([&] { return read_process_command(cleared.pid()) == "/bin/sleep 300"; }));
}

// The holder of a flock is named by the kernel's table of locks, also before it said who it is.
TEST(FlockHolder, TheKernelsTableNamesTheHolder) {
  testing::TempDir dir;
  const auto file = dir.path() / "held.lock";
  auto lock = FileLock::try_lock_path(file);
  ASSERT_TRUE(lock);
  const auto id = inode_of(lock->fd());
  ASSERT_TRUE(id);
  EXPECT_EQ(find_flock_holder(*id), ::getpid());
  lock->release();
  EXPECT_EQ(find_flock_holder(*id), std::nullopt);

  const InodeId inode{makedev(0xfe, 0), 10953076};
  const struct {
    const char* line;
    std::optional<pid_t> holder;
  } cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953076 0 EOF", 4242},
      {"1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953077 0 EOF", std::nullopt},     // another inode
      {"1: FLOCK  ADVISORY  WRITE 4242 fe:01:10953076 0 EOF", std::nullopt},     // another device
      {"1: -> FLOCK  ADVISORY  WRITE 4243 fe:00:10953076 0 EOF", std::nullopt},  // a waiter
      {"1: POSIX  ADVISORY  WRITE 4242 fe:00:10953076 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE -1 fe:00:10953076 0 EOF", std::nullopt},
      {"1: FLOCK  ADVISORY", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flock_holder_in_line(c.line, inode), c.holder) << c.line;
}

}  // namespace
}  // namespace base
