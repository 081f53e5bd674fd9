// What a member's turns leave running, through the built program with a stand-in agent CLI: a
// helper a tool forgets in its own process group never piles up across a scheduled member's
// firings, a server started on purpose outside the group lives until the run's end and is named
// in the turn's event, and a helper that stays in the group with neither its environment nor its
// descriptors is reached by `cancel --kill`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/testing/program_child.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/turn_ownership.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool leftover_ended(pid_t pid) {
  const auto stat = base::read_process_stat(pid);
  return !stat || stat->ended();
}

constexpr const char* kScheduledGraph = R"(version: 8
name: Forgetful
members:
  w:
    kind: bridlewick
    bridlewick_config: h.toml
    schedule: {every: 3600, start_after: 0}
    background: false
)";

// Each turn forgets a helper in its own group (its id left in STANDIN_PIDS/helper.<tool pid>);
// the first also starts a server in a session of its own, on purpose (its id in .../server).
constexpr const char* kForgetfulHarness = R"(#!/bin/sh
sleep 300 </dev/null >/dev/null 2>&1 &
echo "$!" > "$STANDIN_PIDS/$$.tmp" && mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/helper.$$"
if [ ! -e "$STANDIN_PIDS/server" ]; then
  setsid sleep 301 </dev/null >/dev/null 2>&1 &
  echo "$!" > "$STANDIN_PIDS/server.tmp" && mv "$STANDIN_PIDS/server.tmp" "$STANDIN_PIDS/server"
fi
echo '{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s"}'
)";

class TurnLeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::testing::write_file_text(dir_.path() / "h.toml", "harnesses = [\"claude-code\"]\n");
    fs::create_directory(pids());
  }

  void write_harness(const char* script) const {
    base::testing::write_file_text(dir_.path() / "bin" / "claude", script);
    ::chmod((dir_.path() / "bin" / "claude").c_str(), 0755);
  }

  testing::EnvPairs env() const {
    const char* inherited = std::getenv("PATH");
    return {{"PATH", (dir_.path() / "bin").string() + ":" + (inherited ? inherited : "/usr/bin:/bin")},
            {"STANDIN_PIDS", pids().string()}};
  }

  base::ChildSpec spec(const std::vector<std::string>& args) const {
    base::ChildSpec spec = testing::tessaloom_spec(args, runs(), dir_.path(), env());
    spec.stdout_mode = base::ChildStdio::null;
    spec.stderr_mode = base::ChildStdio::inherit;
    return spec;
  }

  fs::path run_dir() const {
    fs::path found;
    base::testing::eventually([&] {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(runs(), ignored)) found = entry.path();
      return !found.empty();
    });
    return found;
  }

  std::vector<base::Json> events_of(const fs::path& run, std::string_view kind) const {
    std::vector<base::Json> found;
    const std::string text = base::testing::read_file_text(run / "events.jsonl");
    // A line still being written is not whole yet: only complete lines are read.
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) return found;
    for (auto& event : testing::read_json_lines(text.substr(0, end + 1))) {
      if (event["kind"] == kind) found.push_back(std::move(event));
    }
    return found;
  }

  std::vector<pid_t> helpers() const {
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(pids(), ignored)) {
      if (entry.path().filename().string().starts_with("helper.")) {
        found.push_back(std::stoi(base::testing::read_file_text(entry.path())));
      }
    }
    return found;
  }

  fs::path runs() const { return dir_.path() / "runs"; }
  fs::path pids() const { return dir_.path() / "pids"; }

  base::testing::TempDir dir_;
};

// Firing after firing, the helper each turn forgot is ended with the turn; the server the first
// turn started on purpose lives, named in that turn's turn-completed, until the run's end.
TEST_F(TurnLeftoversTest, AScheduledMembersForgottenHelpersNeverPileUp) {
  constexpr std::size_t kFirings = 20;
  base::testing::write_file_text(dir_.path() / "graph.yaml", kScheduledGraph);
  write_harness(kForgetfulHarness);
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  const fs::path run = run_dir();
  ASSERT_FALSE(run.empty());
  for (std::size_t firing = 1; firing <= kFirings; ++firing) {
    ASSERT_TRUE(base::testing::eventually(
        [&] { return events_of(run, "turn-completed").size() >= firing; }))
        << "firing " << firing << " never completed";
    if (firing < kFirings) {
      base::testing::write_file_text(run / "signals" / "w.trigger", "trigger");
    }
  }
  const std::vector<pid_t> forgotten = helpers();
  EXPECT_EQ(forgotten.size(), kFirings);
  for (const pid_t pid : forgotten) EXPECT_TRUE(leftover_ended(pid)) << pid;
  const pid_t server = std::stoi(base::testing::read_file_text(pids() / "server"));
  EXPECT_FALSE(leftover_ended(server));
  const auto completed = events_of(run, "turn-completed");
  ASSERT_EQ(completed.size(), kFirings);
  EXPECT_EQ(completed[0]["payload"]["left_running"],
            base::Json::array({{{"pid", server}, {"command", "sleep 301"}}}))
      << completed[0];
  for (std::size_t i = 1; i < completed.size(); ++i) {
    EXPECT_FALSE(completed[i]["payload"].contains("left_running")) << completed[i];
  }

  // The run's end still ends what the member kept.
  const auto cancelled = testing::run_tessaloom_to_end(
      {"cancel", run.filename().string()}, runs(), dir_.path(), env());
  EXPECT_EQ(cancelled.code, 0) << cancelled.err;
  auto status = child->wait_for(60s);
  ASSERT_TRUE(status.has_value() && status->has_value()) << "the run did not end";
  EXPECT_TRUE(base::testing::eventually([&] { return leftover_ended(server); }));
  if (!leftover_ended(server)) ::kill(server, SIGKILL);
}

constexpr const char* kLauncherGraph = R"(version: 8
name: Launcher
members:
  a:
    kind: bridlewick
    bridlewick_config: h.toml
)";

// A launcher that starts its server in the background without leaving its process group, the
// server's environment reset and its descriptors closed, and then waits as the group's leader.
constexpr const char* kLauncherHarness = R"(#!/bin/sh
python3 -c 'import subprocess; p = subprocess.Popen(["/bin/sleep", "304"], env={}, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=True); print(p.pid)' > "$STANDIN_PIDS/$$.tmp"
mv "$STANDIN_PIDS/$$.tmp" "$STANDIN_PIDS/helper.$$"
exec sleep 300
)";

// A helper that stays in a member's tool group carrying no mark and holding nothing of the turn is
// the member's all the same: once `kill -9` took the run (and with it the tool), `cancel --kill`
// still reaches the helper through the group the member's directory recorded.
TEST_F(TurnLeftoversTest, CancelKillReachesAGroupMemberThatClearedEverything) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  base::testing::write_file_text(dir_.path() / "graph.yaml", kLauncherGraph);
  write_harness(kLauncherHarness);
  auto child = base::ChildProcess::spawn(spec({"run", "graph.yaml", "--task", "t"}));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  std::vector<pid_t> started;
  ASSERT_TRUE(base::testing::eventually([&] {
    started = helpers();
    return !started.empty();
  }));
  const pid_t helper = started.front();
  const fs::path run = run_dir();
  // The member's record says, while its tool runs, until when the group was seen the tool's: the
  // run is killed once it says so for a moment after the helper started, so that the group
  // proves itself.
  const auto helper_start = base::read_process_start_time(helper);
  ASSERT_TRUE(helper_start);
  ASSERT_TRUE(base::testing::eventually([&] {
    const std::string text = base::testing::read_file_text(run / "members" / "a" / "tool-group");
    const auto group = base::parse_recorded_group(text.substr(0, text.find('\n')));
    return group && group->seen && *group->seen >= *helper_start;
  }));
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  ASSERT_TRUE(child->wait().has_value());
  // Nothing else ends it: the tool died with the run, and the helper is nobody's child.
  ASSERT_FALSE(leftover_ended(helper));
  const auto killed = testing::run_tessaloom_to_end(
      {"cancel", run.filename().string(), "--kill"}, runs(), dir_.path(), env());
  EXPECT_EQ(killed.code, 0) << killed.err;
  EXPECT_NE(killed.out.find("1 process(es) signalled"), std::string::npos) << killed.out;
  EXPECT_TRUE(base::testing::eventually([&] { return leftover_ended(helper); }))
      << killed.out << killed.err;
  if (!leftover_ended(helper)) ::kill(helper, SIGKILL);
}

// A tool whose member's record cannot be written (here the tool puts a folder in its place, as a
// full disk would refuse it) runs its turn all the same, and the run says at once which member's
// group a later `cancel --kill` or `sweep` may not reach, and why. The tool puts the folder there
// whenever the run's own write of the record comes between its removal and the folder.
TEST_F(TurnLeftoversTest, ARecordThatCannotBeWrittenIsSaid) {
  base::testing::write_file_text(dir_.path() / "graph.yaml", kLauncherGraph);
  write_harness(R"(#!/bin/sh
r="$TESSALOOM_SCRATCH_DIR/tool-group"
until [ -d "$r" ]; do rm -f "$r"; mkdir "$r" 2>/dev/null; done
echo '{"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"s"}'
)");
  const auto ran = testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "t"}, runs(),
                                                 dir_.path(), env());
  EXPECT_EQ(ran.code, 0) << ran.err;
  const std::string said = "tessaloom: warning: member \"a\": cannot write " +
                           (run_dir() / "members" / "a" / "tool-group").string() + ": ";
  const std::size_t at = ran.err.find(said);
  ASSERT_NE(at, std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("; should this run be killed, `tessaloom cancel RUN --kill` and "
                         "`tessaloom sweep` may not reach what its tool leaves in its process "
                         "group\n",
                         at),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.err.find(said, at + 1), std::string::npos) << ran.err;  // said once
}

}  // namespace
}  // namespace tessaloom
