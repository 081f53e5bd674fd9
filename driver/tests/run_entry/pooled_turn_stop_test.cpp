// A controlled opencode or crush turn runs on the tool's pooled server, not as a child of the
// driver: what stops the driver must stop the turn there, and what ends a turn or a run must
// never end the server other runs lease. End to end through `bridlewick run` against the
// stand-in servers, each kept by a copy of the driver as a user's are.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/ownership_marks.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_token.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/io/control/server_pool.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

using base::Json;
using base::testing::eventually;
namespace fs = std::filesystem;

class PooledTurnStop : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.install("opencode");
    bin_.install("crush");
    fs::create_directories(home_.path() / "work");
  }

  // Stops the servers the runs left warm: a scan with an idle limit of 0 stops at once.
  void TearDown() override {
    std::error_code ec;
    for (fs::directory_iterator it(pool_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      auto lock = lock_server_pool(it->path());
      if (lock) (void)scan_server_pool(it->path(), 0);
    }
  }

  fs::path pool_dir() const { return home_.path() / "state" / "bridlewick" / "servers"; }

  base::ChildSpec spec(std::vector<std::string> args) const {
    base::ChildSpec s;
    s.program = testing::bridlewick_executable();
    s.args = std::move(args);
    s.env_add = bin_.child_env();
    s.env_add.emplace_back("HOME", home_.path().string());
    s.env_add.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
    s.env_add.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
    s.env_remove = {"BRIDLEWICK_HARNESSES", "BRIDLEWICK_HISTORY", "BRIDLEWICK_STREAM",
                    "BRIDLEWICK_CONFIG", "BRIDLEWICK_RUN_MODE"};
    s.cwd = home_.path() / "work";
    return s;
  }

  // What the harness's stand-in servers of this home logged (a server folder is named after its
  // harness).
  std::string server_log(std::string_view harness) const {
    std::string log;
    std::error_code ec;
    for (fs::directory_iterator it(pool_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(std::string(harness) + "-"))
        log += base::read_file(it->path() / "requests.log").value_or("");
    }
    return log;
  }

  // The lease files of every server of this home.
  std::size_t leases() const {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pool_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".lease") ++count;
    }
    return count;
  }

  static std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  testing::MockHarnessBin bin_;
  base::testing::TempDir home_{"pooled-stop"};
};

struct Harness {
  const char* id;
  const char* mode;
  const char* stop_route;  // how the stand-in logs the turn's stop
};
constexpr Harness kHarnesses[] = {
    {"opencode", "bypass", "POST /api/session/ses-1/interrupt "},
    {"crush", "default", "/agent/sessions/cs-1/cancel?"},
};

// A session of its own per harness: a session belongs to the harness that began it.
std::vector<std::string> turn_args(const Harness& harness, const char* session) {
  return {"run",        "--no-config", "--compact", "--prompt",
          "hold on",    "--harness",   harness.id,  "--mode",
          harness.mode, "--control",   "--session", std::string(session) + "-" + harness.id};
}

// Ctrl-C mid-turn stops the turn on its server, waits for the server to say it stopped, reports
// the turn `cancelled` in those words and lets its lease go; the run ends as SIGINT would.
TEST_F(PooledTurnStop, CtrlCStopsTheTurnOnItsServer) {
  for (const Harness& harness : kHarnesses) {
    auto child = base::ChildProcess::spawn(spec(turn_args(harness, "interrupted")));
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(eventually([&] {
      return server_log(harness.id).find("hold on") != std::string::npos;
    })) << harness.id;
    ::kill(child->pid(), SIGINT);
    const std::string out = read_all(child->stdout_pipe().get());
    const std::string err = read_all(child->stderr_pipe().get());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited_with(130)) << harness.id << ": " << err;
    auto report = base::parse_json(out);
    ASSERT_TRUE(report) << out << err;
    const Json& result = (*report)["results"][0];
    EXPECT_EQ(result["status"], "cancelled") << out;
    EXPECT_EQ(result["error"],
              "the turn was cancelled: bridlewick asked the control server to stop it, and the "
              "server stopped it before it finished. Suggestion: re-run when the work should "
              "complete")
        << out;
    EXPECT_NE(server_log(harness.id).find(harness.stop_route), std::string::npos)
        << harness.id << ": " << server_log(harness.id);
    EXPECT_EQ(leases(), 0u) << harness.id;
  }
}

// `kill -9` of the driver mid-turn leaves its lease, naming the turn: the server's keeper finds
// the holder gone at its next look and stops the turn on the server, and the lease goes.
TEST_F(PooledTurnStop, AKilledDriversTurnIsStoppedByTheKeeper) {
  for (const Harness& harness : kHarnesses) {
    auto child = base::ChildProcess::spawn(spec(turn_args(harness, "killed")));
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(eventually([&] {
      return server_log(harness.id).find("hold on") != std::string::npos;
    })) << harness.id;
    ASSERT_EQ(server_log(harness.id).find(harness.stop_route), std::string::npos)
        << server_log(harness.id);
    ::kill(child->pid(), SIGKILL);
    (void)child->wait();
    EXPECT_TRUE(eventually([&] {
      return server_log(harness.id).find(harness.stop_route) != std::string::npos;
    })) << harness.id
        << ": " << server_log(harness.id);
    EXPECT_TRUE(eventually([&] { return leases() == 0; })) << harness.id;
  }
}

// What of a process could tie it to a turn or run: the ownership marks its environment holds,
// whether it holds a turn's token, and its session.
struct Ties {
  std::vector<std::string> marks;
  bool token = false;
  pid_t session = 0;
};

Ties ties_of(pid_t pid) {
  Ties ties;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string environ = base::read_file(proc + "/environ").value_or("");
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = std::min(environ.find('\0', at), environ.size());
    const std::string entry = environ.substr(at, end - at);
    for (const auto& var : base::kOwnershipMarkVars) {
      if (entry.starts_with(std::string(var) + "=")) ties.marks.push_back(entry);
    }
    at = end + 1;
  }
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().starts_with(base::kTokenLinkPrefix)) ties.token = true;
  }
  ties.session = ::getsid(pid);
  return ties;
}

// The processes of a group: a pooled server's keeper and the server it runs.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == group) members.push_back(pid);
  }
  return members;
}

class PooledServerOwnership : public PooledTurnStop {
 protected:
  // The keeper of the home's one opencode server, as its record names it.
  std::optional<ServerRecord> opencode_server() const {
    std::error_code ec;
    for (fs::directory_iterator it(pool_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with("opencode-"))
        return read_server_record(it->path());
    }
    return std::nullopt;
  }

  // Says why the keeper or its server could be taken for a turn's or run's, or nothing.
  std::string owned_by_someone(const ServerRecord& record) const {
    std::string why;
    const pid_t keeper = static_cast<pid_t>(record.pid);
    const auto members = group_members(keeper);
    if (members.size() < 2) why += "the keeper runs no server in its group; ";
    for (const pid_t pid : members) {
      const Ties ties = ties_of(pid);
      for (const std::string& mark : ties.marks)
        why += std::to_string(pid) + " carries " + mark + "; ";
      if (ties.token) why += std::to_string(pid) + " holds a turn's token; ";
      if (ties.session != keeper) why += std::to_string(pid) + " is in another session; ";
    }
    return why;
  }
};

std::vector<std::string> opencode_turn(const char* prompt, const char* session) {
  return {"run",      "--no-config", "--compact", "--prompt",  prompt,      "--harness",
          "opencode", "--mode",      "bypass",    "--control", "--session", session};
}

// Two drivers, each working for another run (their scratch marks differ) and inside another
// turn (each holds a turn's token and mark, and a detach pipe), share one pooled server: the one
// that started it hands the server none of its ties, so neither run's end, `cancel --kill` nor
// turn's clean-up, which find processes by those, reaches it, and the second run's turn is served
// by the same server.
TEST_F(PooledServerOwnership, APooledServerCarriesNothingOfTheRunsThatLeaseIt) {
  auto token = base::make_process_token("outer-turn");
  ASSERT_TRUE(token) << token.error().text;
  ASSERT_EQ(base::keep_across_exec(token->fd.get()), 0);
  struct Run {
    const char* scratch;
    const char* session;
  };
  std::optional<ServerRecord> first;
  for (const Run& run :
       {Run{"/runs/a-1-1/members/w", "first"}, Run{"/runs/b-1-2/members/w", "second"}}) {
    SCOPED_TRACE(run.session);
    base::ChildSpec s = spec(opencode_turn("say hi", run.session));
    s.env_add.emplace_back(std::string(base::kScratchDirVar), run.scratch);
    s.env_add.emplace_back(std::string(base::kTurnMarkVar), "77.88/3");
    s.env_add.emplace_back(std::string(base::kDetachIdFdVar),
                           std::to_string(token->fd.get()) + ".1");
    auto ran = base::run_captured(s);
    ASSERT_TRUE(ran) << ran.error().text;
    ASSERT_TRUE(ran->status.exited_with(0)) << ran->stdout_bytes << ran->stderr_bytes;
    auto report = base::parse_json(ran->stdout_bytes);
    ASSERT_TRUE(report) << ran->stdout_bytes;
    EXPECT_EQ((*report)["results"][0]["status"], "ok") << ran->stdout_bytes;
    const auto record = opencode_server();
    ASSERT_TRUE(record);
    if (!first) first = record;
    EXPECT_EQ(record->pid, first->pid) << "the second run's turn started a server of its own";
    EXPECT_EQ(owned_by_someone(*record), "");
  }
}

// A driver an agent runs inside its turn (`bridlewick run --control` from the outer tool) starts
// the pooled server with none of the outer turn's ties: the outer `ok` turn names nothing it
// left running, and the server outlives it for the next run.
TEST_F(PooledServerOwnership, ANestedDriversServerIsNotTheOuterTurnsLeftover) {
  const fs::path dir = home_.path() / "tool";
  fs::create_directories(dir);
  const fs::path tool = dir / "claude";
  base::testing::write_file_text(
      tool, "#!/bin/sh\n'" + testing::bridlewick_executable().string() +
                "' run --no-config --compact --prompt 'inner turn' --harness opencode --mode "
                "bypass --control --session nested > '" +
                (dir / "inner.json").string() +
                "' 2>&1\necho '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
                "\"result\":\"outer done\",\"session_id\":\"tok-o\"}'\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto ran =
      base::run_captured(spec({"run", "--no-config", "--compact", "--prompt", "p", "--harness",
                               "claude-code", "--bin", "claude-code=" + tool.string()}));
  ASSERT_TRUE(ran) << ran.error().text;
  const std::string inner = base::read_file(dir / "inner.json").value_or("");
  ASSERT_TRUE(ran->status.exited_with(0)) << ran->stdout_bytes << ran->stderr_bytes << inner;
  auto report = base::parse_json(ran->stdout_bytes);
  ASSERT_TRUE(report) << ran->stdout_bytes;
  const Json& result = (*report)["results"][0];
  EXPECT_EQ(result["status"], "ok") << result;
  EXPECT_EQ(result["left_running"], Json::array()) << result;
  EXPECT_EQ(result["left_ended"], Json::array()) << result;
  EXPECT_NE(inner.find("echo: inner turn"), std::string::npos) << inner;
  const auto record = opencode_server();
  ASSERT_TRUE(record);
  EXPECT_TRUE(base::process_alive(static_cast<pid_t>(record->pid)));
  EXPECT_EQ(owned_by_someone(*record), "");
}

}  // namespace
}  // namespace bridlewick
