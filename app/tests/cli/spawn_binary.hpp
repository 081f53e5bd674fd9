/*
 * Runs the built program as a child process for the command-line tests and reports how it ended
 * and what it wrote. Standard output and standard error go to unlinked temporary files rather than
 * pipes, so a child that writes a lot cannot block on a full pipe while the parent waits. The
 * files are read back only once the child has been reaped. If the spawn itself fails, the returned
 * Outcome keeps its defaults: not exited, status -1, signal 0 and empty texts.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tessaloom::testing {

inline const char* tessaloom_binary() {
  return TESSALOOM_BINARY_DIR "/app/tessaloom";
}

struct SpawnOptions {
  // Sets only what the child sees as argv[0]; the file executed is tessaloom_binary() whatever
  // this holds.
  std::string argv0 = tessaloom_binary();
  std::vector<std::pair<std::string, std::string>> env;  // added to a colour-neutral environment
  bool close_stdin_and_stdout = false;
  bool stdout_into_closed_pipe = false;
};

struct Outcome {
  bool exited = false;
  int status = -1;  // the exit status when exited
  int signal = 0;   // the signal when killed
  std::string out;
  std::string err;
};

// The child's duplicated descriptor shares its file offset with fd, which therefore stands at the
// end of the output until it is rewound.
inline std::string slurp(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

inline int temp_file() {
  char name[] = "/tmp/tessaloom-cli-test-XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  ::unlink(name);
  return fd;
}

// Runs the built program with the arguments and collects what it wrote and how it ended.
inline Outcome run_tessaloom(const std::vector<std::string>& args,
                             const SpawnOptions& options = {}) {
  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    // These are dropped only from the inherited environment, so a test can still set TERM, for
    // example, through options.env.
    if (name == "NO_COLOR" || name == "CLICOLOR" || name == "CLICOLOR_FORCE" || name == "TERM") {
      continue;
    }
    // A variable the options set replaces the inherited one rather than standing beside it.
    bool replaced = false;
    for (const auto& entry : options.env) replaced = replaced || entry.first == name;
    if (replaced) continue;
    env_entries.push_back(text);
  }
  for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);

  std::vector<std::string> argv_entries{options.argv0};
  argv_entries.insert(argv_entries.end(), args.begin(), args.end());
  // These pointers reach into the strings of argv_entries, which must not change or go away before
  // the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_entries) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out_fd = temp_file();
  const int err_fd = temp_file();
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdout_into_closed_pipe) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    ::close(pipe_fds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // File actions run in the order added, so these closes must follow the dup2 onto 1, which would
  // otherwise open it again.
  if (options.close_stdin_and_stdout) {
    posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so the child is given the default action whatever
  // the test process has set.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  Outcome outcome;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tessaloom_binary(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc == 0) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
    }
    outcome.exited = WIFEXITED(wstatus);
    if (outcome.exited) outcome.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
    outcome.out = slurp(out_fd);
    outcome.err = slurp(err_fd);
  }
  ::close(out_fd);
  ::close(err_fd);
  return outcome;
}

}  // namespace tessaloom::testing
