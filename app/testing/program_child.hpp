#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fd_io.hpp"
#include "base/proc/child_process.hpp"

namespace tessaloom::testing {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The program this build made; the test programs are built after it.
inline std::string tessaloom_program() {
  return TESSALOOM_BINARY_DIR "/app/tessaloom";
}

// The built program with `args`, run in `cwd` with its run store at `runs_dir` and `env` added
// to its environment; its standard output and error on pipes.
inline base::ChildSpec tessaloom_spec(const std::vector<std::string>& args,
                                      const std::filesystem::path& runs_dir,
                                      const std::optional<std::filesystem::path>& cwd = {},
                                      const EnvPairs& env = {}) {
  base::ChildSpec spec;
  spec.program = tessaloom_program();
  spec.args = args;
  spec.env_add = {{"TESSALOOM_STATE_DIR", runs_dir.string()}};
  spec.env_add.insert(spec.env_add.end(), env.begin(), env.end());
  spec.cwd = cwd;
  return spec;
}

// Starts the program set up by tessaloom_spec, with its standard error on the test's own.
// Dropping the child before it was waited for kills it, so a failing test leaves nothing
// running.
inline base::FsResult<base::ChildProcess> start_tessaloom(
    const std::vector<std::string>& args, const std::filesystem::path& runs_dir,
    const std::optional<std::filesystem::path>& cwd = {}, const EnvPairs& env = {}) {
  base::ChildSpec spec = tessaloom_spec(args, runs_dir, cwd, env);
  spec.stderr_mode = base::ChildStdio::inherit;
  return base::ChildProcess::spawn(spec);
}

// Everything left to read on `fd`, up to its end.
inline std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = base::retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The exit code of a child that exited, else 128 plus the signal that ended it; -1 when it
// could not be waited for.
inline int exit_code_of(const base::FsResult<base::ExitStatus>& status) {
  if (!status) return -1;
  if (status->code) return *status->code;
  return 128 + status->signal.value_or(0);
}

inline int exit_code_of(base::ChildProcess& child) {
  return exit_code_of(child.wait());
}

// How one run of the program to its end went.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program set up by tessaloom_spec to its end, within two minutes: a bound for a run
// that hangs, wide enough for a sanitizer build of a run of several turns on a loaded machine.
inline ProgramRun run_tessaloom_to_end(const std::vector<std::string>& args,
                                       const std::filesystem::path& runs_dir,
                                       const std::optional<std::filesystem::path>& cwd = {},
                                       const EnvPairs& env = {}) {
  auto run = base::run_captured(tessaloom_spec(args, runs_dir, cwd, env), std::nullopt,
                                std::chrono::minutes(2));
  if (!run) return {-1, "", run.error().text};
  ProgramRun result{-1, std::move(run->stdout_bytes), std::move(run->stderr_bytes)};
  if (run->status.code) result.code = *run->status.code;
  if (run->status.signal) result.code = 128 + *run->status.signal;
  return result;
}

}  // namespace tessaloom::testing
