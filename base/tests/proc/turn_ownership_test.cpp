#include "base/proc/turn_ownership.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace base {
namespace {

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
  const FoundProcess leader{tool->pid(), read_process_start_time(tool->pid()).value_or(0)};

  TurnOwnership owner;
  owner.variable = "TEST_MARK";
  owner.scope = scope;
  owner.tool_groups = {leader};
  OwnedProcesses owned;
  // The helpers' environments show their marks, or none, once their exec is done: until then
  // the one that clears its environment still carries the tool's.
  ASSERT_TRUE(testing::eventually([&] {
    owned = find_owned_processes(owner);
    return lists_pid(owned.in_group, cleared) && lists_pid(owned.left_group, away) &&
           read_process_command(cleared) == "sleep 300" &&
           read_process_command(gone) == "sleep 300";
  }));
  EXPECT_TRUE(lists_pid(owned.in_group, tool->pid()));
  EXPECT_FALSE(lists_pid(owned.left_group, cleared));
  EXPECT_FALSE(lists_pid(owned.all(), gone));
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
  reused.tool_groups = {{leader.pid, leader.start_time + 1}};
  EXPECT_FALSE(lists_pid(find_owned_processes(reused).all(), cleared));

  const std::vector<FoundProcess> all = owned.all();
  (void)end_processes(all, std::chrono::milliseconds(100));
  (void)end_processes({{gone, read_process_start_time(gone).value_or(0)}},
                      std::chrono::milliseconds(100));
  ASSERT_TRUE(tool->wait().has_value());
}

}  // namespace
}  // namespace base
