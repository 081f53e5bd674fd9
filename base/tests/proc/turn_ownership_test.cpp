#include "base/proc/turn_ownership.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/forked_run.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

// Boot ids as the kernel spells them, neither this machine's (with odds of one in 2^122).
constexpr const char* kOtherBoot = "0d5e3c8a-41b7-4f0e-9a3c-6b2d1e7f8a90";
constexpr const char* kThisBootStandIn = "7a1f9e2c-5d3b-4c8e-b6a0-2e4f8d1c3b57";

bool lists_pid(const std::vector<FoundProcess>& list, pid_t pid) {
  return std::any_of(list.begin(), list.end(), [&](const FoundProcess& p) { return p.pid == pid; });
}

// The id a stand-in wrote to `file` (renamed into place once whole).
pid_t pid_in_file(const std::filesystem::path& file) {
  std::string text;
  EXPECT_TRUE(testing::eventually([&] {
    auto read = read_file_limited(file, 64);
    if (!read) return false;
    text = std::move(*read);
    return !text.empty() && text.back() == '\n';
  }));
  return text.empty() ? 0 : parse_pid(text.substr(0, text.size() - 1)).value_or(0);
}

// A tool leads its own group and starts three helpers: one stays in the group but clears its
// environment and closes its descriptors, one leaves the group keeping its mark, one leaves the
// group and its mark. The rule owns the first by the group, the second by the mark, and never the
// third; a group id a leader of another start time now holds is none of the turn's.
TEST(TurnOwnership, TheGroupOwnsWhatStaysAndTheMarkWhatLeaves) {
  testing::TempDir dir;
  const std::string scope = "own-" + std::to_string(::getpid());
  const auto p = [&](const char* name) { return "'" + (dir.path() / name).string() + "'"; };
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "env -i sh -c 'exec 3>&- 4>&- 5>&-; exec sleep 300' >/dev/null 2>&1 & "
                     "echo $! > " + p("cleared.t") + "; mv " + p("cleared.t") + " " +
                     p("cleared") + "; "
                     "setsid sleep 300 >/dev/null 2>&1 & echo $! > " + p("away.t") + "; mv " +
                     p("away.t") + " " + p("away") + "; "
                     "setsid env -u TEST_MARK sleep 300 >/dev/null 2>&1 & echo $! > " +
                     p("gone.t") + "; mv " + p("gone.t") + " " + p("gone") + "; exec sleep 300"};
  spec.stdout_mode = ChildStdio::null;
  spec.stderr_mode = ChildStdio::null;
  spec.env_add = {{"TEST_MARK", scope + "/1"}};
  auto tool = ChildProcess::spawn(spec);
  ASSERT_TRUE(tool.has_value()) << tool.error().text;
  const pid_t cleared = pid_in_file(dir.path() / "cleared");
  const pid_t away = pid_in_file(dir.path() / "away");
  const pid_t gone = pid_in_file(dir.path() / "gone");
  const std::optional<RecordedGroup> recorded = record_started_group(tool->pid());
  ASSERT_TRUE(recorded);

  TurnOwnership owner;
  owner.variable = "TEST_MARK";
  owner.scope = scope;
  owner.tool_groups = {*recorded};
  // The helpers' environments and groups are what the rule reads once their execs are done:
  // until then the one that clears its environment still carries the tool's mark, and one that
  // has left the group but not yet dropped its mark still carries it. Waited for first, then read
  // once.
  ASSERT_TRUE(testing::eventually([&] {
    return read_process_command(cleared) == "sleep 300" &&
           read_process_command(away) == "sleep 300" && read_process_command(gone) == "sleep 300";
  }));
  const OwnedProcesses owned = find_owned_processes(owner);
  EXPECT_TRUE(lists_pid(owned.in_group, cleared));
  EXPECT_TRUE(lists_pid(owned.left_group, away));
  EXPECT_TRUE(lists_pid(owned.in_group, tool->pid()));
  EXPECT_FALSE(lists_pid(owned.left_group, cleared));
  EXPECT_FALSE(lists_pid(owned.all(), gone));
  EXPECT_TRUE(owned.undecided.empty());
  EXPECT_EQ(owned.all().size(), owned.in_group.size() + owned.left_group.size());

  // Without the group only the mark is left; a marked leader's group is the turn's when asked.
  TurnOwnership marks_only = owner;
  marks_only.tool_groups.clear();
  EXPECT_FALSE(lists_pid(find_owned_processes(marks_only).all(), cleared));
  marks_only.groups_of_marked_leaders = true;
  EXPECT_TRUE(lists_pid(find_owned_processes(marks_only).in_group, cleared));

  // The same id with another start time names another group.
  TurnOwnership reused = marks_only;
  reused.groups_of_marked_leaders = false;
  RecordedGroup other = *recorded;
  other.leader.start_time += 1;
  reused.tool_groups = {other};
  EXPECT_FALSE(lists_pid(find_owned_processes(reused).all(), cleared));
  EXPECT_TRUE(find_owned_processes(reused).undecided.empty());

  // A record carries the boot it was written in; one of an earlier boot proves no group now, not
  // even that of a leader of the same number and start time (both start again at a reboot), and
  // is never refreshed. Where this machine does not tell its boot, records are read without it.
  EXPECT_EQ(recorded->boot, this_boot_id());
  if (const auto boot = this_boot_id()) {
    TurnOwnership earlier = reused;
    earlier.tool_groups = {*recorded};
    earlier.tool_groups.front().boot = *boot == kOtherBoot ? kThisBootStandIn : kOtherBoot;
    const OwnedProcesses none = find_owned_processes(earlier);
    EXPECT_FALSE(lists_pid(none.all(), cleared));
    EXPECT_FALSE(lists_pid(none.in_group, tool->pid()));  // its own mark still names it
    EXPECT_TRUE(none.undecided.empty());
    RecordedGroup stale = earlier.tool_groups.front();
    EXPECT_FALSE(refresh_recorded_group(stale));
    EXPECT_EQ(stale, earlier.tool_groups.front());
  }

  const std::vector<FoundProcess> all = owned.all();
  (void)end_processes(all, std::chrono::milliseconds(100));
  (void)end_processes({{gone, read_process_start_time(gone).value_or(0)}},
                      std::chrono::milliseconds(100));
  ASSERT_TRUE(tool->wait().has_value());
}

// The proof a recorded group must give, over a proc tree of the test's own: one group of number
// 5000400 whose leader is gone, holding one member (5000500, started at tick 1000, in session
// 5000300), read against records of each kind. The group's number is a tool's that was recorded
// with its leader's start at 900.
TEST(TurnOwnership, ARecordedGroupIsTheToolsOnlyByProof) {
  // `marked_alone`: the member is the turn's by its mark only, and in that one list.
  enum Expect { tools, not_tools, undecided, marked_alone };
  // The process holding the session's number 5000300: running since tick 10, since tick 1000
  // (after every record's `seen`: a later session of that number), ended (a zombie not yet
  // reaped) since tick 10, or none.
  enum Leader { runs, runs_later, ended, gone };
  struct Case {
    const char* name;
    RecordedGroup record;
    bool member_marked = false;
    std::uint64_t member_start = 1000;
    std::optional<std::uint64_t> live_leader_start;  // a process holding the number 5000400
    Leader session_leader = runs;
    Expect expect = tools;
    pid_t member_session = 5000300;
    std::optional<std::string> tree_boot;  // the boot the proc tree tells, if any
    // Another process of the session (in a group of its own), started at this tick.
    std::optional<std::uint64_t> session_witness;
    std::optional<std::uint64_t> tree_namespace;  // the pid namespace the proc tree tells
    // A second member of the group (5000501, unmarked), started at this tick, and what it is.
    std::optional<std::uint64_t> second_member;
    Expect second_expect = undecided;
  };
  const FoundProcess tool{5000400, 900};
  const Case cases[] = {
      {"the leader itself runs", {tool, 5000300, 950, false}, false, 1000, 900, runs, tools},
      {"a later process holds the number", {tool, 5000300, 950, false}, false, 1000, 950, runs,
       not_tools},
      {"an older record proves nothing by itself", {tool, {}, {}, false}, false, 1000, {}, runs,
       undecided},
      {"an older record, a member carrying the mark", {tool, {}, {}, false}, true, 1000, {}, runs,
       tools},
      {"another session", {tool, 5000301, 2000, false}, false, 1000, {}, runs, not_tools},
      {"a member started while the group was seen the tool's", {tool, 5000300, 1000, true}, false,
       1000, {}, runs, tools},
      {"every member started after the turn was over", {tool, 5000300, 999, true}, false, 1000, {},
       gone, not_tools},
      {"after the turn was over, a member carrying the mark", {tool, 5000300, 999, true}, true,
       1000, {}, runs, tools},
      {"a member older than the tool", {tool, 5000300, 2000, false}, false, 800, {}, gone,
       not_tools},
      // One process, one word: a marked member older than the tool proves nothing of the group,
      // and is the turn's by its mark alone, never also left running.
      {"a member older than the tool carrying the mark, the turn killed",
       {tool, 5000300, 999, false}, true, 800, {}, runs, marked_alone, 5000300, {}, {}, {}, 1000,
       undecided},
      {"a member older than the tool carrying the mark in a group proven the tool's",
       {tool, 5000300, 2000, true}, true, 800, {}, runs, tools, 5000300, {}, {}, {}, 1000, tools},
      {"a killed writer's turn in a session whose leader runs", {tool, 5000300, 999, false}, false,
       1000, {}, runs, undecided},
      // A session's number is handed out again once the session has emptied: a session of the
      // number whose leader is gone may be a later one, unless a process of it was there by
      // `seen`; one whose leader started after `seen` is a later one. And any process of the
      // session may start a group in it: only a session the writer led itself holds nothing but
      // what descends from the writer.
      {"a killed writer's turn, a session of its number whose leader is gone",
       {tool, 5000300, 999, false}, false, 1000, {}, gone, undecided},
      {"a killed writer's turn, its session's leader gone and a process of it there since",
       {tool, 5000300, 999, false}, false, 1000, {}, gone, undecided, 5000300, {}, 500},
      {"a killed writer's turn, its session's leader ended and not yet reaped",
       {tool, 5000300, 999, false}, false, 1000, {}, ended, undecided},
      {"a killed writer that led its session, which still runs",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, runs, tools},
      {"a killed writer that led its session, gone, a process of it there since",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, gone, tools, 5000300, {}, 500},
      {"a killed writer that led its session, ended and not yet reaped",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, ended, tools},
      {"a killed writer that led a session of its number whose leader is gone",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, gone, undecided},
      {"a killed writer that led a session of its number, a process of it started after it",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, gone, undecided, 5000300, {},
       1000},
      {"a killed writer that led a session of its number whose later leader holds it",
       {tool, 5000300, 999, false, {}, {}, true}, false, 1000, {}, runs_later, not_tools},
      {"a killed writer's turn, a process of a session of its number started after it",
       {tool, 5000300, 999, false}, false, 1000, {}, gone, undecided, 5000300, {}, 1000},
      {"a killed writer's turn, a later session's leader holds the number",
       {tool, 5000300, 999, false}, false, 1000, {}, runs_later, not_tools},
      {"a killed writer's turn, a later session's leader, a member carrying the mark",
       {tool, 5000300, 999, false}, true, 1000, {}, runs_later, tools},
      // Session 0: its leader is outside this pid namespace, where it may well run.
      {"a killed writer's turn in a session whose leader is out of sight", {tool, 0, 999, false},
       false, 1000, {}, gone, undecided, 0},
      {"a killed writer's turn whose leader is out of sight, a process of it there since",
       {tool, 0, 999, false}, false, 1000, {}, gone, undecided, 0, {}, 500},
      {"a member started while seen, in a session whose leader is out of sight",
       {tool, 0, 1000, true}, false, 1000, {}, gone, tools, 0},
      // After a reboot ids, sessions and ticks start small again: a group of this boot can match
      // a record of an earlier one in everything but the boot.
      {"a record of an earlier boot, a member started while it was seen",
       {tool, 5000300, 1000, true, kOtherBoot}, false, 1000, {}, runs, not_tools, 5000300,
       kThisBootStandIn},
      {"a record of an earlier boot, its leader's number and start held again",
       {tool, 5000300, 950, false, kOtherBoot}, false, 1000, 900, runs, not_tools, 5000300,
       kThisBootStandIn},
      {"a record of an earlier boot whose writer was killed, the session's leader gone",
       {tool, 5000300, 999, false, kOtherBoot}, false, 1000, {}, gone, not_tools, 5000300,
       kThisBootStandIn, 500},
      {"a record of this boot", {tool, 5000300, 1000, true, kThisBootStandIn}, false, 1000, {},
       runs, tools, 5000300, kThisBootStandIn},
      {"a record of a boot, read where the boot cannot be told",
       {tool, 5000300, 1000, true, kOtherBoot}, false, 1000, {}, runs, tools},
      {"a record without the boot, read where it can be told", {tool, 5000300, 1000, true},
       false, 1000, {}, runs, tools, 5000300, kThisBootStandIn},
      // Containers of one boot hand out the same numbers again, on the same clock: a record of
      // another pid namespace names nothing here by number.
      {"a record of another pid namespace, a member started while it was seen",
       {tool, 5000300, 1000, true, {}, 4026531836}, false, 1000, {}, runs, not_tools, 5000300, {},
       {}, 4026532001},
      {"a record of another pid namespace, its leader's number and start held again",
       {tool, 5000300, 950, false, {}, 4026531836}, false, 1000, 900, runs, not_tools, 5000300,
       {}, {}, 4026532001},
      {"a record of another pid namespace, a member carrying the mark",
       {tool, 5000300, 1000, true, {}, 4026531836}, true, 1000, {}, runs, marked_alone, 5000300,
       {}, {}, 4026532001},
      {"a record of this pid namespace", {tool, 5000300, 1000, true, {}, 4026532001}, false, 1000,
       {}, runs, tools, 5000300, {}, {}, 4026532001},
      {"a record of a pid namespace, read where it cannot be told",
       {tool, 5000300, 1000, true, {}, 4026531836}, false, 1000, {}, runs, tools},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir proc;
    const auto add = [&](pid_t pid, pid_t group, pid_t session, std::uint64_t start,
                         const std::string& environ, char state = 'S') {
      std::filesystem::create_directories(proc.path() / std::to_string(pid));
      std::ofstream(proc.path() / std::to_string(pid) / "stat")
          << pid << " (x) " << state << " 1 " << group << " " << session
          << " 0 -1 0 0 0 0 0 3 2 0 0 20 0 1 0 " << start << " 0";
      std::ofstream(proc.path() / std::to_string(pid) / "environ", std::ios::binary) << environ;
    };
    using namespace std::string_literals;
    add(5000500, 5000400, c.member_session, c.member_start,
        c.member_marked ? "TEST_MARK=turn/1\0"s : "A=1\0"s);
    if (c.live_leader_start) add(5000400, 5000400, 5000300, *c.live_leader_start, "A=1\0"s);
    switch (c.session_leader) {
      case runs:
        add(5000300, 5000300, 5000300, 10, "A=1\0"s);
        break;
      case runs_later:
        add(5000300, 5000300, 5000300, 1000, "A=1\0"s);
        break;
      case ended:
        add(5000300, 5000300, 5000300, 10, ""s, 'Z');
        break;
      case gone:
        break;
    }
    if (c.second_member) add(5000501, 5000400, c.member_session, *c.second_member, "A=1\0"s);
    if (c.session_witness) {
      add(5000600, 5000600, c.member_session, *c.session_witness, "A=1\0"s);
    }
    if (c.tree_boot) {
      std::filesystem::create_directories(proc.path() / "sys/kernel/random");
      std::ofstream(proc.path() / "sys/kernel/random/boot_id") << *c.tree_boot << "\n";
    }
    if (c.tree_namespace) {
      std::filesystem::create_directories(proc.path() / "self/ns");
      std::filesystem::create_symlink("pid:[" + std::to_string(*c.tree_namespace) + "]",
                                      proc.path() / "self/ns/pid");
    }
    TurnOwnership owner;
    owner.variable = "TEST_MARK";
    owner.scope = "turn/1";
    owner.tool_groups = {c.record};
    const OwnedProcesses owned =
        owned_processes(ProcessMarks::read("TEST_MARK", proc.path()),
                        ProcessGroups::read(proc.path()), owner);
    EXPECT_EQ(lists_pid(owned.in_group, 5000500), c.expect == tools);
    EXPECT_EQ(lists_pid(owned.undecided, 5000500), c.expect == undecided);
    EXPECT_EQ(lists_pid(owned.left_group, 5000500), c.expect == marked_alone);
    if (c.second_member) {
      EXPECT_EQ(lists_pid(owned.in_group, 5000501), c.second_expect == tools);
      EXPECT_EQ(lists_pid(owned.undecided, 5000501), c.second_expect == undecided);
    }
    EXPECT_FALSE(lists_pid(owned.all(), 5000600));
    EXPECT_FALSE(lists_pid(owned.undecided, 5000600));
  }
}

// The marks are read a moment before the groups. A marked process that was ending then (a helper
// in the tool's group, stopped with it) is a zombie, or gone, by the look at the groups, which
// lists it in no group: it left nothing running, and is never taken for one that left the group.
// Before, a stop under load said "1 process of the turn still ran after it" of such a helper.
TEST(TurnOwnership, AMarkedProcessEndingAsItIsLookedAtLeftNothing) {
  for (const char* fate : {"a zombie", "gone", "still running"}) {
    SCOPED_TRACE(fate);
    testing::TempDir proc;
    const auto write_stat = [&](pid_t pid, pid_t group, char state) {
      std::filesystem::create_directories(proc.path() / std::to_string(pid));
      std::ofstream(proc.path() / std::to_string(pid) / "stat")
          << pid << " (x) " << state << " 1 " << group << " 5000300"
          << " 0 -1 0 0 0 0 0 3 2 0 0 20 0 1 0 1000 0";
    };
    using namespace std::string_literals;
    // A helper of its own group (one that left the tool's, as far as the group goes).
    write_stat(5000600, 5000600, 'S');
    std::ofstream(proc.path() / "5000600" / "environ", std::ios::binary) << "TEST_MARK=turn/1\0"s;
    const ProcessMarks marks = ProcessMarks::read("TEST_MARK", proc.path());
    if (std::string_view(fate) == "a zombie") write_stat(5000600, 5000600, 'Z');
    if (std::string_view(fate) == "gone") std::filesystem::remove_all(proc.path() / "5000600");
    TurnOwnership owner;
    owner.variable = "TEST_MARK";
    owner.scope = "turn/1";
    const OwnedProcesses owned = owned_processes(marks, ProcessGroups::read(proc.path()), owner);
    EXPECT_EQ(lists_pid(owned.left_group, 5000600), std::string_view(fate) == "still running");
  }
}

// A record's text, each form read back, and nothing else taken for one.
TEST(TurnOwnership, ARecordedGroupReadsBackAsWritten) {
  const RecordedGroup running{{4300, 90}, 4200, 120, false};
  const RecordedGroup over{{4300, 90}, 4200, 130, true};
  EXPECT_EQ(recorded_group_text(running), "4300.90.4200.120");
  EXPECT_EQ(recorded_group_text(over), "4300.90.4200.130.over");
  EXPECT_EQ(parse_recorded_group("4300.90.4200.120"), running);
  EXPECT_EQ(parse_recorded_group("4300.90.4200.130.over"), over);
  // A session whose leader is outside this pid namespace reads as 0.
  EXPECT_EQ(parse_recorded_group("4300.90.0.120"), (RecordedGroup{{4300, 90}, 0, 120, false}));
  // The older form, leader only.
  EXPECT_EQ(parse_recorded_group("4300.90"), (RecordedGroup{{4300, 90}, {}, {}, false}));
  // The boot it was written in, last; each older form reads back without one, as before.
  const std::string boot = kOtherBoot;
  const std::vector<std::pair<RecordedGroup, std::string>> booted = {
      {{{4300, 90}, 4200, 120, false, boot}, "4300.90.4200.120@" + boot},
      {{{4300, 90}, 4200, 130, true, boot}, "4300.90.4200.130.over@" + boot},
      {{{4300, 90}, 0, 120, false, boot}, "4300.90.0.120@" + boot},
      {{{4300, 90}, {}, {}, false, boot}, "4300.90@" + boot},
      // And the pid namespace, after it all, with or without the boot.
      {{{4300, 90}, 4200, 120, false, boot, 4026531836}, "4300.90.4200.120@" + boot + "#4026531836"},
      {{{4300, 90}, 4200, 130, true, {}, 4026531836}, "4300.90.4200.130.over#4026531836"},
      // The writer led the session, before the end.
      {{{4300, 90}, 4200, 120, false, {}, {}, true}, "4300.90.4200.120.led"},
      {{{4300, 90}, 4200, 130, true, boot, 4026531836, true},
       "4300.90.4200.130.led.over@" + boot + "#4026531836"},
  };
  for (const auto& [record, text] : booted) {
    EXPECT_EQ(recorded_group_text(record), text);
    EXPECT_EQ(parse_recorded_group(text), record) << text;
  }
  EXPECT_EQ(parse_recorded_group("4300.90.4200.120")->boot, std::nullopt);
  EXPECT_EQ(parse_recorded_group("4300.90.4200.130.over")->boot, std::nullopt);
  EXPECT_EQ(parse_recorded_group("4300.90")->boot, std::nullopt);
  const std::vector<std::string> not_booted = {
      "4300.90.4200.120@", "@" + boot, "4300.90.4200.120@" + boot + "@" + boot,
      "4300.90.4200.120@D8299AD0", "4300.90.4200.120@d829 9ad0", "4300.90.4200.120@d8.29",
      "4300.90.4200.120@" + std::string(65, 'a'), "4300.90.4200@" + boot,
      "4300.90.4200.120.over.@" + boot, "4300.90.4200.120@" + boot + "\n",
      "4300.90.4200.120#", "4300.90.4200.120#+1", "4300.90.4200.120#1#1",
      "4300.90.4200.120#4026531836@" + boot, "4300.90.4200.120@" + boot + "#x",
      "4300.90.4200.120#" + std::string(20, '9')};
  for (const std::string& text : not_booted) {
    EXPECT_EQ(parse_recorded_group(text), std::nullopt) << text;
  }
  EXPECT_TRUE(parse_recorded_group("4300.90.4200.120@" + std::string(64, 'a')));
  for (const char* text : {"4300", "4300.90.4200", "4300.90.4200.120.done", "4300.90.over",
                           "0.90", "4300.+90", "4300.90.-1.120", "4300.90.4200.", "-1.90", "",
                           "4300.90.4200.120.over.1", "4300 .90", "4300.90.4200.120.over.led",
                           "4300.90.led", "4300.90.4200.120.led.led", "4300.90.4200.led"}) {
    EXPECT_EQ(parse_recorded_group(text), std::nullopt) << text;
  }
}

// A number reused: the tool's group emptied and a stranger's group of the same number lives on
// without its leader (a script that backgrounded work and exited). A record of the tool's group,
// standing in for the kernel's reuse by naming the stranger's number, owns none of it once the
// turn was over before the stranger started, nor from another session; a record of the older
// form names it as undecided, never as the turn's.
TEST(TurnOwnership, AGroupNumberUsedAgainIsNoTurns) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "member";
  ChildSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                         ".t' && mv '" + pid_file.string() + ".t' '" + pid_file.string() + "'"};
  spec.stdout_mode = ChildStdio::null;
  spec.stderr_mode = ChildStdio::null;
  const std::optional<std::uint64_t> before = boot_ticks_now();
  ASSERT_TRUE(before);
  auto stranger = ChildProcess::spawn(spec);
  ASSERT_TRUE(stranger.has_value()) << stranger.error().text;
  const pid_t number = stranger->pid();
  ASSERT_TRUE(stranger->wait().has_value());
  const pid_t member = pid_in_file(pid_file);
  ASSERT_TRUE(testing::eventually([&] { return read_process_command(member) == "sleep 300"; }));
  const FoundProcess found{member, read_process_start_time(member).value_or(0)};
  const pid_t session = ::getsid(0);
  // The tool that had the number started, and its turn was over, before the stranger came.
  const FoundProcess tool{number, *before > 2 ? *before - 2 : 0};
  const std::uint64_t over_at = *before > 1 ? *before - 1 : 0;
  const auto ask = [&](const RecordedGroup& record) {
    TurnOwnership owner;
    owner.variable = "TEST_MARK";
    owner.scope = "turn-" + std::to_string(::getpid());
    owner.tool_groups = {record};
    return find_owned_processes(owner);
  };
  const OwnedProcesses after_over = ask({tool, session, over_at, true});
  EXPECT_FALSE(lists_pid(after_over.all(), member));
  EXPECT_FALSE(lists_pid(after_over.undecided, member));
  const OwnedProcesses elsewhere = ask({tool, session + 1, found.start_time, false});
  EXPECT_FALSE(lists_pid(elsewhere.all(), member));
  EXPECT_FALSE(lists_pid(elsewhere.undecided, member));
  const OwnedProcesses older = ask({tool, {}, {}, false});
  EXPECT_FALSE(lists_pid(older.all(), member));
  EXPECT_TRUE(lists_pid(older.undecided, member));
  // What remains: a group whose member started while the record still saw the number the tool's.
  EXPECT_TRUE(lists_pid(ask({tool, session, found.start_time, true}).in_group, member));

  (void)end_processes({found}, std::chrono::milliseconds(100));
}


// The kernel hands out the next id above this one in this pid namespace (root only).
bool next_pid_will_be(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << (pid - 1);
  last.flush();
  return static_cast<bool>(last);
}

// Forks a child of the given id that runs `body` and exits with what it returns; -1 when the id
// could not be chosen or given.
template <typename Body>
pid_t fork_as(pid_t pid, Body body) {
  if (!next_pid_will_be(pid)) return -1;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::getpid() == pid ? body() : 3);
  return child == pid ? child : -1;
}

// Blocks until one byte arrives (or the writers are gone).
void await_byte(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Inside a pid namespace of its own, as its first process with /proc its own: a tool (pid 200)
// leads a group in a session (pid 100) and is recorded while its turn runs, then everything of
// that session is killed, as a killed run's turn is. Then the kernel is made to hand both numbers
// out again: a new session 100 whose leader goes, holding a group 200 whose leader goes, with a
// member left in it (a terminal's job outliving the shell). The record proves nothing of that
// member: it is no turn's, and undecided at most. Gives what was wrong.
std::string reuse_session_and_group_numbers() {
  constexpr pid_t kSession = 100;
  constexpr pid_t kTool = 200;
  int ready[2];
  if (::pipe(ready) != 0) return "no pipe";
  const pid_t first_leader = fork_as(kSession, [&] {
    if (::setsid() < 0) return 2;
    const pid_t tool = fork_as(kTool, [] {
      for (;;) ::pause();
      return 0;
    });
    if (tool != kTool) return 3;
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
    return 0;
  });
  if (first_leader != kSession) return "cannot choose the session's id";
  await_byte(ready[0]);
  const std::optional<RecordedGroup> recorded = record_started_group(kTool);
  if (!recorded || recorded->session != kSession) return "cannot record the tool's group";
  // The run is killed: its session empties.
  ::kill(kTool, SIGKILL);
  ::kill(kSession, SIGKILL);
  (void)::waitpid(kSession, nullptr, 0);
  (void)::waitpid(kTool, nullptr, 0);  // adopted by this process once its session leader died
  // Every later process starts after the record's last moment.
  while (boot_ticks_now().value_or(0) <= *recorded->seen) ::usleep(1000);

  int left[2];
  if (::pipe(left) != 0) return "no pipe";
  const pid_t second_leader = fork_as(kSession, [&] {
    if (::setsid() < 0) return 2;
    const pid_t job = fork_as(kTool, [&] {
      if (::setpgid(0, 0) != 0) return 2;
      const pid_t member = ::fork();
      if (member == 0) {
        for (;;) ::pause();
      }
      (void)!::write(left[1], &member, sizeof member);
      return 0;
    });
    if (job != kTool) return 3;
    (void)::waitpid(job, nullptr, 0);
    return 0;
  });
  if (second_leader != kSession) return "cannot choose the second session's id";
  pid_t member = 0;
  if (::read(left[0], &member, sizeof member) != sizeof member) return "no member";
  (void)::waitpid(kSession, nullptr, 0);
  // The member now sits in group 200 of session 100, both leaders gone.
  const auto stat = read_stat_text(member);
  const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
  if (!links || links->group != kTool || links->session != kSession) return "no stranger to ask of";

  TurnOwnership owner;
  owner.variable = "TEST_MARK";
  owner.scope = "turn/1";
  owner.tool_groups = {*recorded};
  const OwnedProcesses owned = find_owned_processes(owner);
  std::string wrong;
  if (lists_pid(owned.all(), member)) wrong += "the stranger was taken for the turn's; ";
  // The same record, its turn over: a later group, not even undecided.
  RecordedGroup over = *recorded;
  over.over = true;
  owner.tool_groups = {over};
  const OwnedProcesses after_over = find_owned_processes(owner);
  if (lists_pid(after_over.all(), member) || lists_pid(after_over.undecided, member)) {
    wrong += "the stranger was named after a turn that was over; ";
  }
  // Reaped (this process adopted it), so that the numbers it holds as its group and session are
  // free again for what follows.
  ::kill(member, SIGKILL);
  (void)::waitpid(member, nullptr, 0);
  return wrong;
}

// Inside a pid namespace of its own, as its first process: a session (pid 100) holds a process
// that has nothing to do with any turn (a job the terminal left, started before the run) and a
// tool (pid 200) whose group is recorded while its turn runs, by the session's leader itself (a
// detached run) or by another process (a run started from the terminal). The writer is killed and
// the tool's group empties; then the other process makes a group of the tool's number in the same
// session, whose leader leaves a member behind. The session is provably the recorded one (that
// process has been in it since before the record), but only a session its writer led holds nothing
// that does not descend from the writer: there the member is the turn's, elsewhere undecided, never
// ended. Gives what was wrong.
std::string a_process_of_the_session_makes_the_group(bool writer_leads) {
  constexpr pid_t kSession = 100;
  constexpr pid_t kTool = 200;
  const std::string how = writer_leads ? "led by the writer: " : "led by another: ";
  int ready[2];
  int go[2];
  int made[2];
  int left[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(made) != 0 || ::pipe(left) != 0) {
    return "no pipe";
  }
  const pid_t leader = fork_as(kSession, [&] {
    if (::setsid() < 0) return 2;
    // Started before the tool, so before anything the record saw.
    const pid_t other = ::fork();
    if (other == 0) {
      await_byte(go[0]);
      const pid_t job = fork_as(kTool, [&] {
        if (::setpgid(0, 0) != 0) return 2;
        const pid_t member = ::fork();
        if (member == 0) {
          for (;;) ::pause();
        }
        (void)!::write(made[1], &member, sizeof member);
        return 0;
      });
      if (job != kTool) ::_exit(3);
      // Told once the group's leader is gone, as the group to ask of is.
      pid_t member = 0;
      if (::read(made[0], &member, sizeof member) != sizeof member) ::_exit(4);
      (void)::waitpid(job, nullptr, 0);
      (void)!::write(left[1], &member, sizeof member);
      for (;;) ::pause();
    }
    const pid_t tool = fork_as(kTool, [] {
      for (;;) ::pause();
      return 0;
    });
    if (tool != kTool) return 3;
    std::string text = "none";
    if (writer_leads) {
      const std::optional<RecordedGroup> recorded = record_started_group(kTool);
      if (recorded) text = recorded_group_text(*recorded);
    }
    text.resize(256, '\n');
    (void)!::write(ready[1], text.data(), text.size());
    for (;;) ::pause();
    return 0;
  });
  if (leader != kSession) return how + "cannot choose the session's id";
  std::string text(256, '\0');
  if (::read(ready[0], text.data(), text.size()) != 256) return how + "no word from the leader";
  text.resize(text.find('\n'));
  std::optional<RecordedGroup> recorded =
      writer_leads ? parse_recorded_group(text) : record_started_group(kTool);
  if (!recorded || recorded->session != kSession || recorded->writer_leads != writer_leads) {
    return how + "cannot record the tool's group (" + text + ")";
  }
  const pid_t other = [&] {
    for (const pid_t pid : list_process_ids()) {
      const auto stat = read_stat_text(pid);
      const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
      if (links && links->session == kSession && pid != kSession && pid != kTool) return pid;
    }
    return pid_t{0};
  }();
  // The writer is killed, and the tool with it: the group empties, the session lives on in the
  // other process.
  ::kill(kTool, SIGKILL);
  ::kill(kSession, SIGKILL);
  (void)::waitpid(kSession, nullptr, 0);
  (void)::waitpid(kTool, nullptr, 0);  // adopted by this process once its session leader died
  while (boot_ticks_now().value_or(0) <= *recorded->seen) ::usleep(1000);
  (void)!::write(go[1], "x", 1);
  pid_t member = 0;
  if (::read(left[0], &member, sizeof member) != sizeof member) return how + "no member";
  const auto stat = read_stat_text(member);
  const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
  std::string wrong;
  if (!links || links->group != kTool || links->session != kSession) {
    wrong = how + "no group of the tool's number in its session to ask of; ";
  } else {
    TurnOwnership owner;
    owner.variable = "TEST_MARK";
    owner.scope = "turn/1";
    owner.tool_groups = {*recorded};
    const OwnedProcesses owned = find_owned_processes(owner);
    if (writer_leads && !lists_pid(owned.in_group, member)) {
      wrong += how + "what descends from the writer was not taken for the turn's; ";
    }
    if (!writer_leads && lists_pid(owned.all(), member)) {
      wrong += how + "the other process's group was taken for the turn's; ";
    }
    if (!writer_leads && !lists_pid(owned.undecided, member)) {
      wrong += how + "the other process's group was not named as undecided; ";
    }
  }
  ::kill(member, SIGKILL);
  if (other > 0) ::kill(other, SIGKILL);
  (void)::waitpid(member, nullptr, 0);
  if (other > 0) (void)::waitpid(other, nullptr, 0);
  return wrong;
}

// A reused session number is no proof, nor is a session whose leader was not the writer: see
// reuse_session_and_group_numbers and a_process_of_the_session_makes_the_group. Needs root (a pid
// namespace, a mount of /proc of its own, ns_last_pid); skipped with the reason elsewhere.
TEST(TurnOwnership, ASessionAndGroupNumberUsedAgainAreNoTurns) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing process ids in a pid namespace needs root";
  constexpr int kCannot = 77;
  const testing::ForkedRun outer = testing::run_forked([](std::string& report) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      report = std::string("cannot make a pid namespace: ") + std::strerror(errno);
      return kCannot;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return kCannot;
    }
    // The namespace's first process, with /proc its own.
    const testing::ForkedRun first = testing::run_forked([](std::string& wrong) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        wrong = std::string("cannot mount /proc: ") + std::strerror(errno);
        return kCannot;
      }
      wrong = reuse_session_and_group_numbers();
      wrong += a_process_of_the_session_makes_the_group(false);
      wrong += a_process_of_the_session_makes_the_group(true);
      return 0;
    });
    report = first.report;
    return first.stalled || !WIFEXITED(first.wait_status) ? 1 : WEXITSTATUS(first.wait_status);
  });
  if (outer.exited_with(kCannot)) GTEST_SKIP() << outer.report;
  EXPECT_TRUE(outer.ok()) << "wait status " << outer.wait_status;
  EXPECT_EQ(outer.report, "");
}

}  // namespace
}  // namespace base
