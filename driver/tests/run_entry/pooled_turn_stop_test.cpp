// A controlled opencode or crush turn runs on the tool's pooled server, not as a child of the
// driver: what stops the driver must stop the turn there. End to end through `bridlewick run`
// against the stand-in servers, each kept by a copy of the driver as a user's are.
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

}  // namespace
}  // namespace bridlewick
