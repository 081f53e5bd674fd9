#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "scratch/scratch_process.hpp"

extern char** environ;

namespace tessaloom::testing {

// A scratch directory of a test, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaloom-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A `sleep` child of the test, optionally marked with a scratch directory. Only ever the test's
// own children are signalled; a child still alive when dropped is killed and reaped.
class SleepingChild {
 public:
  explicit SleepingChild(const std::optional<std::filesystem::path>& mark) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    if (mark) {
      mark_scratch_command(*mark, env);
    } else {
      std::erase_if(env,
                    [](const std::string& e) { return e.starts_with("TESSALOOM_SCRATCH_DIR="); });
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&pid_, sleep_path, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }

  // Reaps the child and gives the signal that ended it (0 when it exited).
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  // Whether it has ended (without reaping it).
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits (briefly) until a freshly spawned child has exec'd, so /proc shows its own environment.
inline bool wait_until_found(std::string_view dir_text, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& p : find_scratch_processes(dir_text)) {
      if (p.pid == pid) return true;
    }
    ::usleep(5'000);
  }
  return false;
}

}  // namespace tessaloom::testing
