#include "app/scratch/scratch_process.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/tests/scratch/marked_child.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_names.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/eventually.hpp"
#include "driver/io/control/server_pool.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom {
namespace {

using base::testing::TempDir;
using testing::LeaderlessGroup;
using testing::SleepingChild;

// Whether a process that is no child of the test has ended: gone, or a zombie its new parent has
// yet to reap. Read without a stream: the file may go as it is read, once that parent reaps it.
bool gone_or_zombie(pid_t pid) {
  const std::string text = base::read_stat_text(pid).value_or("");
  const auto close = text.rfind(") ");
  return text.empty() || (close != std::string::npos && text[close + 2] == 'Z');
}

TEST(ScratchMark, MatchesWholePathComponentsOnly) {
  struct Case {
    const char* mark;
    const char* dir;
    bool found;
  };
  const Case cases[] = {
      {"/tmp/a", "/tmp/a", true},
      {"/tmp/a/turn-1", "/tmp/a", true},
      {"/tmp/a/", "/tmp/a", true},
      {"/tmp/ab", "/tmp/a", false},
      {"/tmp/a", "/tmp/a/", false},
      {"/tmp/a/b", "/tmp/a/", true},  // below a dir text written with its final slash
      {"/runs/demo-1-23", "/runs/demo-1-2", false},
      {"/runs/demo-1-23/members/x", "/runs/demo-1-2", false},
      {"/runs/demo-1-2/members/x", "/runs/demo-1-2", true},
      {"/tmp", "/tmp/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scratch_mark_matches(c.mark, c.dir), c.found) << c.mark << " vs " << c.dir;
  }
}

TEST(ScratchMark, ReplacesAnInheritedMark) {
  std::vector<std::string> env{"A=1", "TESSALOOM_SCRATCH_DIR=/old", "B=2"};
  mark_scratch_command("/new/dir", env);
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2", "TESSALOOM_SCRATCH_DIR=/new/dir"}));
}

TEST(ScratchCpu, ReadsTheFieldsAfterTheLastParenthesis) {
  // Fields after ")": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime ...
  const std::string tail = " S 1 1 1 0 -1 0 0 0 0 0 3 2 0 0 20 0 1 0 555 0 0";
  EXPECT_EQ(stat_cpu_micros("42 (sleep)" + tail, 100), 50'000u);
  EXPECT_EQ(stat_cpu_micros("42 (a) b) c)" + tail, 100), 50'000u);
  EXPECT_EQ(stat_cpu_micros("42 (sleep)" + tail, 0), std::nullopt);
  EXPECT_EQ(stat_cpu_micros("42 (sleep)" + tail, 1'000'001), std::nullopt);
  EXPECT_EQ(stat_cpu_micros("42 (sleep) S 1 2", 100), std::nullopt);
  EXPECT_EQ(stat_cpu_micros("no parenthesis", 100), std::nullopt);
}

TEST(ScratchGroup, ReadsTheThirdFieldAfterTheLastParenthesis) {
  const std::pair<std::string, std::optional<pid_t>> cases[] = {
      {"42 (sleep) S 1 4711 4711 0 -1", 4711},
      {"42 (a) 9 9 (c) S 1 4711 4711", 4711},  // the name holds ") " and numbers
      {"42 (x) S 1 0 0", std::nullopt},        // no group
      {"42 (x) S 1 -3 0", std::nullopt},
      {"42 (x) S 1 2147483648 0", std::nullopt},  // past the largest id
      {"42 (x) S 1", std::nullopt},               // too few fields
      {"no parenthesis 1 2 3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(stat_process_group(text), expected) << text;
  }
}

// A proc root of the test's own: the scan reads only numeric entries with a marked environment.
TEST(ScratchFind, ScansAProcTree) {
  TempDir proc;
  auto add = [&](const std::string& name, const std::string& environ, const std::string& stat) {
    std::filesystem::create_directories(proc.path() / name);
    std::ofstream(proc.path() / name / "environ", std::ios::binary) << environ;
    if (!stat.empty()) std::ofstream(proc.path() / name / "stat") << stat;
  };
  const std::string tail = " S 1 1 1 0 -1 0 0 0 0 0 3 2 0 0 20 0 1 0 ";
  using namespace std::string_literals;
  add("30", "A=1\0TESSALOOM_SCRATCH_DIR=/runs/r-1-2/members/a\0"s, "30 (x)" + tail + "900 0");
  add("7", "TESSALOOM_SCRATCH_DIR=/runs/r-1-23\0TESSALOOM_SCRATCH_DIR=/runs/r-1-2\0"s,
      "7 (x)" + tail + "100 0");
  add("8", "TESSALOOM_SCRATCH_DIR=/runs/r-1-23\0"s, "8 (x)" + tail + "100 0");
  add("9", "TESSALOOM_SCRATCH_DIR=/runs/r-1-2\0"s, "");  // ended: no start time
  add("self", "TESSALOOM_SCRATCH_DIR=/runs/r-1-2\0"s, "1 (x)" + tail + "1 0");
  const auto found = find_scratch_processes_in(proc.path(), "/runs/r-1-2");
  EXPECT_EQ(found, (std::vector<ScratchProcess>{{7, 100}, {30, 900}}));
  EXPECT_TRUE(find_scratch_processes_in(proc.path() / "missing", "/runs/r-1-2").empty());

  // One look over the processes answers for any number of directories afterwards, as a sweep of
  // many runs asks: nothing is read again.
  const auto marks = ScratchMarks::read(proc.path());
  std::filesystem::remove_all(proc.path());
  EXPECT_EQ(marks.under("/runs/r-1-2"), found);
  EXPECT_EQ(marks.under("/runs/r-1-23"), (std::vector<ScratchProcess>{{7, 100}, {8, 100}}));
  EXPECT_EQ(marks.under("/runs/r-1-2/members/a"), (std::vector<ScratchProcess>{{30, 900}}));
  EXPECT_TRUE(marks.under("/runs/r-1-3").empty());
}

TEST(ScratchSignal, EndsOnlyTheProcessesMarkedWithTheDirectory) {
  TempDir root;
  const auto run = root.path() / "demo-1-2";
  const auto sibling = root.path() / "demo-1-23";
  SleepingChild marked(run / "members" / "a");
  SleepingChild other_run(sibling);
  SleepingChild unmarked(std::nullopt);
  ASSERT_GT(marked.pid(), 0);
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(run), marked.pid()));

  const auto found = find_scratch_processes(scratch_dir_text(run));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, marked.pid());
  EXPECT_TRUE(measure_scratch_cpu(run).has_value());

  EXPECT_EQ(signal_scratch_processes(run), 1u);
  EXPECT_EQ(marked.wait(), SIGTERM);
  EXPECT_FALSE(other_run.ended());
  EXPECT_FALSE(unmarked.ended());
}

// Ending a directory's processes says what it ended: each one's id and command, read before any
// signal, and how the ending went.
TEST(ScratchEnd, SaysWhatItEndedWithItsCommand) {
  TempDir root;
  const auto run = root.path() / "demo-1-2";
  SleepingChild marked(run / "members" / "a");
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(run), marked.pid()));

  const EndedScratch ended = end_scratch_processes(run, kToolStopGrace);
  ASSERT_EQ(ended.found.size(), 1u);
  EXPECT_EQ(ended.found[0].pid, marked.pid());
  EXPECT_EQ(ended.found[0].command, "/bin/sleep 30");
  EXPECT_EQ(base::named_processes_text(ended.found), fmt::format("{} (`/bin/sleep 30`)", marked.pid()));
  EXPECT_EQ(ended.ended.asked, 1u);
  EXPECT_EQ(ended.ended.killed, 0u);
  EXPECT_EQ(marked.wait(), SIGTERM);
  EXPECT_TRUE(end_scratch_processes(run, kToolStopGrace).found.empty());
}

// A marked process that, as it is ended, starts another that leaves its group (a trap on SIGTERM
// that forks with `setsid`) leaves nothing behind: the late one carries the mark too, and is
// killed at once, counted and named with what was ended, so that `cancel --kill` ends all of a
// killed run's processes in one go and the run's end names each.
TEST(ScratchEnd, WhatAProcessStartsAsItIsEndedIsEndedToo) {
  TempDir root;
  const auto run = root.path() / "run";
  const std::string late = (root.path() / "late").string();
  base::ChildSpec spec;
  spec.program = "/bin/sh";
  // The trap lets the late one run its program before it exits: the mark, all that finds it,
  // reads as none for the moment a process spends in its exec.
  spec.args = {"-c", "trap 'setsid sleep 303 </dev/null >/dev/null 2>&1 & p=$!; "
                         "until [ \"$(cat /proc/$p/comm)\" = sleep ]; do sleep 0.01; done; "
                         "echo $p > " + late + ".t; mv " + late + ".t " + late +
                         "; exit 0' TERM; echo ready; while :; do sleep 0.01; done"};
  spec.stdout_mode = base::ChildStdio::pipe;
  spec.stderr_mode = base::ChildStdio::null;
  auto marked = spawn_in_scratch(run, spec);
  ASSERT_TRUE(marked.has_value()) << marked.error().text;
  char c = 0;
  while (::read(marked->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
  }
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(run), marked->pid()));

  const EndedScratch ended = end_scratch_processes(run, kToolStopGrace);
  // The trap ran within the grace its SIGTERM gave it: its file is written by now.
  std::ifstream file(late);
  pid_t started = 0;
  ASSERT_TRUE(file >> started);
  const auto named = [&](pid_t pid) {
    return std::any_of(ended.found.begin(), ended.found.end(),
                       [&](const base::NamedProcess& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(named(marked->pid()));
  EXPECT_TRUE(named(started));
  EXPECT_GE(ended.ended.asked, 2u);
  EXPECT_TRUE(ended.ended.resisted.empty());
  const bool gone = base::testing::eventually([&] { return gone_or_zombie(started); });
  EXPECT_TRUE(gone);
  if (!gone) ::kill(started, SIGKILL);
  EXPECT_TRUE(end_scratch_processes(run, kToolStopGrace).found.empty());
}

// With no time left to ask, the marked process is killed with everything in its group, even
// what dropped the mark (found as a member of the group the marked process leads) or ignores
// SIGTERM; processes of other groups are left alone.
TEST(ScratchKill, EndsTheWholeGroupOfAMarkedProcessAtOnce) {
  TempDir root;
  const auto run = root.path() / "run";
  base::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "trap '' TERM; env -u TESSALOOM_SCRATCH_DIR sleep 30 & echo $!; wait"};
  spec.stderr_mode = base::ChildStdio::null;
  auto marked = spawn_in_scratch(run, spec);
  ASSERT_TRUE(marked.has_value()) << marked.error().text;
  SleepingChild unmarked(std::nullopt);
  std::string line;
  char c = 0;
  while (::read(marked->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(run), marked->pid()));
  // The grandchild that dropped the mark is still in the marked process's group, and so the
  // run's: found with it.
  ASSERT_TRUE(base::testing::eventually(
      [&] { return find_scratch_processes(scratch_dir_text(run)).size() == 2; }));

  EXPECT_EQ(kill_scratch_process_groups(run), 2u);
  const auto status = marked->wait_for(base::testing::kHangBound);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, SIGKILL);
  const bool ended = base::testing::eventually([&] { return gone_or_zombie(grandchild); });
  EXPECT_TRUE(ended);
  if (!ended) ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(unmarked.ended());
  EXPECT_EQ(kill_scratch_process_groups(run), 0u);
}

// The run's end and `cancel --kill` (end_scratch_processes), the stop bound
// (kill_scratch_processes_at_once) and a sweep (owned_under) read a member's `tool-group` record:
// a record whose turn was over before a group of its number was made owns nothing of that group,
// so none of it is ended or keeps the run, nor does one written before a reboot; a record of the
// older form cannot tell, so what is in the group is left running and named, never ended.
TEST(ScratchToolGroup, AGroupNumberUsedAgainIsNoMembers) {
  TempDir root;
  const auto run = root.path() / "demo-1-2";
  std::filesystem::create_directories(run / "members" / "w");
  const LeaderlessGroup stranger(root.path());
  ASSERT_GT(stranger.member.pid, 0);
  ASSERT_TRUE(stranger.runs());
  const std::uint64_t earlier = stranger.before > 2 ? stranger.before - 2 : 0;
  const base::RecordedGroup over{{stranger.number, earlier}, ::getsid(0), earlier + 1, true};
  ASSERT_TRUE(record_tool_group(run / "members" / "w", over));

  const EndedScratch ended = end_scratch_processes(run, kToolStopGrace);
  EXPECT_TRUE(ended.found.empty());
  EXPECT_TRUE(ended.kept.empty());
  const KilledScratch killed = kill_scratch_processes_at_once(run);
  EXPECT_EQ(killed.hit, 0u);
  EXPECT_TRUE(killed.kept.empty());
  const auto marks = ScratchMarks::read();
  EXPECT_TRUE(marks.owned_under(scratch_dir_text(run)).all().empty());
  EXPECT_TRUE(marks.owned_under(scratch_dir_text(run)).undecided.empty());
  EXPECT_TRUE(stranger.runs());

  // Written before a reboot, a record whose times would prove the stranger's group the tool's
  // (its member started while the record saw the number the tool's) proves nothing.
  if (base::this_boot_id()) {
    const base::RecordedGroup before_reboot{{stranger.number, earlier}, ::getsid(0),
                                            stranger.member.start_time, true,
                                            std::string(testing::kEarlierBoot)};
    ASSERT_TRUE(record_tool_group(run / "members" / "w", before_reboot));
    EXPECT_TRUE(end_scratch_processes(run, kToolStopGrace).found.empty());
    EXPECT_EQ(kill_scratch_processes_at_once(run).hit, 0u);
    EXPECT_TRUE(ScratchMarks::read().owned_under(scratch_dir_text(run)).all().empty());
    EXPECT_TRUE(ScratchMarks::read().owned_under(scratch_dir_text(run)).undecided.empty());
    EXPECT_TRUE(stranger.runs());
  }

  base::testing::write_file_text(run / "members" / "w" / std::string(kToolGroupFileName),
                                 fmt::format("{}.{}\n", stranger.number, earlier));
  const EndedScratch older = end_scratch_processes(run, kToolStopGrace);
  EXPECT_TRUE(older.found.empty());
  ASSERT_EQ(older.kept.size(), 1u);
  EXPECT_EQ(base::named_processes_text(older.kept),
            fmt::format("{} (`sleep 300`)", stranger.member.pid));
  EXPECT_EQ(kill_scratch_processes_at_once(run).kept.size(), 1u);
  EXPECT_EQ(ScratchMarks::read().owned_under(scratch_dir_text(run)).undecided,
            std::vector<ScratchProcess>{stranger.member});
  EXPECT_TRUE(stranger.runs());
}

// Anything but a regular file in place of a member's `tool-group` (a FIFO, a folder, a link to a
// record naming a live group) is no record: every reader passes it over at once, never waits on
// it and never follows the link, and says so once per file however often it looks.
TEST(ScratchToolGroup, WhatIsNoRegularFileIsNoRecordAndIsSaidOnce) {
  TempDir root;
  const auto run = root.path() / "demo-1-2";
  for (const char* member : {"fifo", "folder", "link"}) {
    std::filesystem::create_directories(run / "members" / member);
  }
  const auto record = [&](const char* member) {
    return run / "members" / member / std::string(kToolGroupFileName);
  };
  ASSERT_EQ(::mkfifo(record("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(record("folder"));
  base::ChildSpec spec;
  spec.program = "sleep";
  spec.args = {"300"};
  spec.stdout_mode = spec.stderr_mode = base::ChildStdio::null;
  auto child = base::ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error().text;
  const auto group = base::record_started_group(child->pid());
  ASSERT_TRUE(group);
  ASSERT_TRUE(record_tool_group(root.path(), *group));
  std::filesystem::create_symlink(root.path() / std::string(kToolGroupFileName), record("link"));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(find_scratch_processes(scratch_dir_text(run)).empty());
  EXPECT_TRUE(end_scratch_processes(run, kToolStopGrace).found.empty());
  EXPECT_EQ(measure_scratch_cpu(run), std::nullopt);
  EXPECT_TRUE(ScratchMarks::read().owned_under(scratch_dir_text(run)).all().empty());
  const std::string said = ::testing::internal::GetCapturedStderr();
  for (const char* member : {"fifo", "folder", "link"}) {
    const std::string line =
        fmt::format("tessaloom: {} is no record of a tool's process group (", record(member).string());
    const std::size_t first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
  }
  EXPECT_NE(said.find("not a regular file); what stays in that group is found only by the run's "
                      "mark\n"),
            std::string::npos)
      << said;
  const auto still = child->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());  // the group the link names was not reached
}

TEST(ScratchSpawn, MarksTheChildItStarts) {
  TempDir root;
  const auto dir = root.path() / "members" / "a";
  base::ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.env_add = {{std::string(kScratchDirVar), "/somewhere/else"}};
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  auto child = spawn_in_scratch(dir, spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_TRUE(testing::wait_until_found(scratch_dir_text(dir), child->pid()));
  EXPECT_TRUE(find_scratch_processes("/somewhere/else").empty());

  spec.program = (root.path() / "missing").string();
  EXPECT_EQ(spawn_in_scratch(dir, spec).error().os_error, ENOENT);
}

// A process of another user that carries the mark is never signalled, whoever can read it.
TEST(ScratchSignal, LeavesAnotherUsersProcessAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
  TempDir root;
  const auto dir = root.path() / "run";
  base::ChildSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::null;
  spec.pre_exec.push_back([] { return ::setgid(65534) == 0 && ::setuid(65534) == 0 ? 0 : errno; });
  auto child = spawn_in_scratch(dir, spec);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  ASSERT_TRUE(testing::wait_until_found(scratch_dir_text(dir), child->pid()));
  EXPECT_EQ(signal_scratch_processes(dir), 0u);
  const auto still = child->wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());  // still running; dropping the child kills it
}

// That it also returns at once, without the pause that lets found processes die, is measured by
// bench/scratch_signal_bench.cpp.
TEST(ScratchSignal, NothingFoundIsNothingSignalledOrMeasured) {
  TempDir root;
  EXPECT_EQ(signal_scratch_processes(root.path() / "nobody"), 0u);
  EXPECT_EQ(measure_scratch_cpu(root.path() / "nobody"), std::nullopt);
}

// A pooled server serves every run that leases it: the run whose member's driver started it must
// not take it for one of its own processes. End to end through the built `bridlewick` running
// controlled opencode turns on the driver's stand-in server, each as a member of another run.
class PooledServerScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.install("opencode");
    std::filesystem::create_directories(home_.path() / "work");
  }

  // Stops the server the runs left warm: a scan with an idle limit of 0 stops it at once.
  void TearDown() override {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pool_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto lock = bridlewick::lock_server_pool(it->path());
      if (lock) (void)bridlewick::scan_server_pool(it->path(), 0);
    }
  }

  std::filesystem::path pool_dir() const {
    return home_.path() / "state" / "bridlewick" / "servers";
  }

  // The record of the home's one opencode server, whose pid is its keeper's.
  std::optional<bridlewick::ServerRecord> server() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pool_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("opencode-"))
        return bridlewick::read_server_record(it->path());
    }
    return std::nullopt;
  }

  // A controlled opencode turn by the member `w` of the run in `run_dir`, to its end.
  base::Json member_turn(const std::filesystem::path& run_dir, const std::string& prompt) const {
    base::ChildSpec spec;
    spec.program = bridlewick::testing::bridlewick_executable();
    spec.args = {"run",    "--no-config", "--compact", "--prompt",
                 prompt,   "--harness",   "opencode",  "--mode",
                 "bypass", "--control",   "--session", run_dir.filename().string()};
    spec.env_add = bin_.child_env();
    spec.env_add.emplace_back("HOME", home_.path().string());
    spec.env_add.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
    spec.env_add.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
    spec.cwd = home_.path() / "work";
    spec.stderr_mode = base::ChildStdio::null;
    auto child = spawn_in_scratch(run_dir / "members" / "w", spec);
    EXPECT_TRUE(child) << child.error().text;
    if (!child) return {};
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    (void)child->wait();
    return base::parse_json(out).value_or(base::Json());
  }

  bridlewick::testing::MockHarnessBin bin_;
  base::testing::TempDir home_{"pooled-scratch"};
};

// Run A's member starts the server; A's end (and a `cancel --kill` of its settled member, which
// ends the same way) finds nothing of it to stop, and run B's member's turn is served by the same
// server. Before: the keeper and the server carried A's scratch mark, A's end stopped them, and
// B's turn lost its server.
TEST_F(PooledServerScratch, ARunsEndLeavesThePooledServerOtherRunsLease) {
  const std::filesystem::path run_a = home_.path() / "runs" / "a-1-1";
  const std::filesystem::path run_b = home_.path() / "runs" / "b-1-2";
  const base::Json first = member_turn(run_a, "first run's turn");
  EXPECT_EQ(first["results"][0]["status"], "ok") << first;
  const auto started = server();
  ASSERT_TRUE(started);

  for (const std::filesystem::path& scope : {run_a / "members" / "w", run_a}) {
    const EndedScratch ended = end_scratch_processes(scope, std::chrono::milliseconds(200));
    EXPECT_EQ(base::named_processes_text(ended.found), "") << scope;
    EXPECT_EQ(ended.ended.asked, 0u) << scope;
  }
  ASSERT_TRUE(base::process_alive(static_cast<pid_t>(started->pid)));

  const base::Json second = member_turn(run_b, "second run's turn");
  EXPECT_EQ(second["results"][0]["status"], "ok") << second;
  EXPECT_EQ(second["results"][0]["text"], "echo: second run's turn") << second;
  const auto serving = server();
  ASSERT_TRUE(serving);
  EXPECT_EQ(serving->pid, started->pid) << "the second run's turn needed a server of its own";
}

}  // namespace
}  // namespace tessaloom
