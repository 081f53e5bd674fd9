#pragma once

// What the tests of the `bridlewick` executable share: a home of their own with the stand-in
// harnesses on PATH, the runs they start in it, and the readings of what those runs left (their
// reports, the stand-in servers' request logs, the recordings the stand-ins replay).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/control/interrupt_command.hpp"
#include "driver/io/control/server_pool.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick::testing {

// A home of its own (state, configuration and a `work` folder the runs start in) and the
// stand-in harnesses, installed by the test under the names it needs.
class DriverRunTest : public ::testing::Test {
 protected:
  DriverRunTest() { std::filesystem::create_directories(home_.path() / "work"); }

  base::ChildSpec spec(std::vector<std::string> args) const {
    base::ChildSpec s;
    s.program = bridlewick_executable();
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

  base::CapturedRun run(std::vector<std::string> args,
                        std::optional<std::string_view> input = std::nullopt) const {
    return run_from(home_.path() / "work", std::move(args), input);
  }

  // The same, started in another folder.
  base::CapturedRun run_from(const std::filesystem::path& cwd, std::vector<std::string> args,
                             std::optional<std::string_view> input = std::nullopt) const {
    base::ChildSpec s = spec(std::move(args));
    s.cwd = cwd;
    if (input) s.stdin_mode = base::ChildStdio::pipe;
    auto ran = base::run_captured(std::move(s), input, std::chrono::seconds(60));
    EXPECT_TRUE(ran) << (ran ? "" : ran.error().text);
    return ran ? *ran : base::CapturedRun{};
  }

  // Everything a started child writes to its standard output until it closes it.
  static std::string read_to_end(base::ChildProcess& child) {
    return read_pipe_to_end(child.stdout_pipe().get());
  }

  // The same of its standard error, read once its standard output is done.
  static std::string read_stderr_to_end(base::ChildProcess& child) {
    return read_pipe_to_end(child.stderr_pipe().get());
  }

  static std::string read_pipe_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The folder of the harness servers this home's runs keep warm.
  std::filesystem::path pool_dir() const {
    return home_.path() / "state" / "bridlewick" / "servers";
  }

  // The requests the stand-in's harness servers of this home logged that hold `what`.
  std::string server_requests(std::string_view what) const {
    std::string found;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(home_.path() / "state", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "requests.log") continue;
      const std::string log = base::testing::read_file_text(it->path());
      if (log.find(what) != std::string::npos) found += log;
    }
    return found;
  }

  // Stops the harness servers the runs of this home left warm for a later run.
  void stop_pooled_servers() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pool_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      auto lock = lock_server_pool(it->path());
      if (lock) (void)scan_server_pool(it->path(), 0);
    }
  }

  // Forgets every invocation so far: the next one of each program plays its first turn again.
  void clear_records() const {
    for (const auto& entry : std::filesystem::directory_iterator(bin_.record_dir()))
      std::filesystem::remove(entry.path());
  }

  static base::Json report_of(const base::CapturedRun& ran) {
    auto value = base::parse_json(ran.stdout_bytes);
    EXPECT_TRUE(value && value->is_object()) << ran.stdout_bytes << ran.stderr_bytes;
    return value ? *value : base::Json::object();
  }

  // The report of a streamed run, which comes last, after the stream's event envelopes.
  static base::Json streamed_report_of(const base::CapturedRun& ran) {
    const std::string_view out = base::trim_white_space(ran.stdout_bytes);
    const std::size_t last = out.rfind('\n');
    auto line = base::parse_json(last == std::string_view::npos ? out : out.substr(last + 1));
    EXPECT_TRUE(line && line->is_object()) << ran.stdout_bytes;
    return line && line->is_object() ? (*line)["report"] : base::Json::object();
  }

  MockHarnessBin bin_;
  base::testing::TempDir home_{"bridlewick-run"};
};

// The usage object of a report or history line, with only the members given.
inline base::Json usage_of(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out,
                           std::optional<std::uint64_t> cache_read, std::optional<double> cost,
                           std::optional<std::uint64_t> cache_write = std::nullopt) {
  base::Json u = base::Json::object();
  u["input_tokens"] = in ? base::Json(*in) : base::Json(nullptr);
  u["output_tokens"] = out ? base::Json(*out) : base::Json(nullptr);
  u["cache_read_tokens"] = cache_read ? base::Json(*cache_read) : base::Json(nullptr);
  u["cache_write_tokens"] = cache_write ? base::Json(*cache_write) : base::Json(nullptr);
  u["cost_usd"] = cost ? base::Json(*cost) : base::Json(nullptr);
  return u;
}

// Asks the controlled run of `session` in the store `dir` to interrupt its turn (redirecting it
// to `input` when one is given) until the turn is live and takes it.
inline ::testing::AssertionResult interrupt_once_live(const std::string& dir,
                                                      const std::string& session,
                                                      const std::optional<std::string>& input) {
  std::vector<std::string_view> args = {"--session", session, "--session-dir", dir,
                                        "--format",  "json",  "--compact"};
  if (input) {
    args.push_back("--input");
    args.push_back(*input);
  }
  std::string reply;
  std::string err;
  const bool taken = base::testing::eventually([&] {
    reply.clear();
    err.clear();
    return run_interrupt_command(args, reply, err) == 0;
  });
  if (taken) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << reply << err;
}

}  // namespace bridlewick::testing
