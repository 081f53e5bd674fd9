// Child processes owned by an object: spawned in their own process group with close-on-exec
// descriptors, killed (SIGKILL) and reaped when dropped unwaited, and run-to-completion with
// input, captured output and a deadline.
#include "base/proc/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"

extern char** environ;

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe with both ends close-on-exec; the child's end is joined to its stream by dup2, which
// clears the flag on the copy only.
FsResult<std::pair<UniqueFd, UniqueFd>> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The inherited environment (all of it, or only the kept names) with the additions laid over it.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  // Additions win over inherited entries and are passed even when nothing is inherited. With
  // inherit_env off, PATH kept and A=1 added, the child gets its PATH entry followed by "A=1".
  const auto& additions = spec.env_add;
  std::vector<std::string> entries;
  // `environ` itself can be null, for instance after clearenv.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (!spec.inherit_env &&
        std::find(spec.env_keep.begin(), spec.env_keep.end(), name) == spec.env_keep.end()) {
      continue;
    }
    bool replaced = false;
    for (const auto& [added, value] : additions) {
      if (added == name) replaced = true;
    }
    // A replaced entry is left out, since with two entries of one name the reader would decide
    // which counts.
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into `texts`, so the vector and its strings must stay unchanged until the
// spawn is done. The closing null pointer is how the child's argv and envp end.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// An exit with code 3 fills the first member with 3, a death by SIGKILL the second with 9.
ExitStatus decode_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{};
}

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Joins one standard stream of the child as asked; for a pipe, `ours` receives this process's
// end and `theirs` the child's end (closed here once the child has started).
FsResult<void> plan_stream(SpawnSetup& setup, int target, ChildStdio mode, bool child_reads,
                           UniqueFd& ours, UniqueFd& theirs) {
  switch (mode) {
    case ChildStdio::inherit:
      return {};
    case ChildStdio::null: {
      int rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                child_reads ? O_RDONLY : O_WRONLY, 0);
      // The posix_spawn functions return the error number instead of setting errno.
      if (rc != 0) return std::unexpected(FsError::from_errno(rc));
      return {};
    }
    case ChildStdio::pipe: {
      auto pipe = open_pipe();
      if (!pipe) return std::unexpected(pipe.error());
      auto& [read_end, write_end] = *pipe;
      // For stdin the child gets the read end and this process keeps the write end; for the output
      // streams it is the reverse.
      ours = std::move(child_reads ? write_end : read_end);
      theirs = std::move(child_reads ? read_end : write_end);
      // This only records the descriptor number for later, so `theirs` has to stay open until the
      // spawn.
      int rc = posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
      if (rc != 0) return std::unexpected(FsError::from_errno(rc));
      return {};
    }
  }
  return {};
}

// Writes as much as the pipe takes without blocking. A reader that has gone away is EPIPE
// here, never a SIGPIPE that would end this process: the signal is blocked for this thread
// during the write and a pending one is consumed before it is unblocked.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  // A SIGPIPE that was already pending belongs to the caller and is left pending.
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // The zero timeout makes this collect a pending signal without waiting for one.
    const timespec zero{0, 0};
    retry_on_eintr([&] { return sigtimedwait(&pipe_only, nullptr, &zero); });
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The calls above may change errno, and run_captured tells EAGAIN from real failures by it.
  errno = saved;
  return n;
}

// Gives a descriptor that polls readable once the process ends, or -1, on which wait_for falls
// back to short sleeps.
int pidfd_open_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

FsResult<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  if (spec.program.empty()) return std::unexpected(FsError::from_errno(ENOENT));
  // C strings end at the first NUL, so a name or argument holding one would reach the child cut
  // short.
  if (spec.program.find('\0') != std::string::npos) {
    return std::unexpected(FsError::own(kNulInPathText));
  }
  std::vector<std::string> argv_texts;
  argv_texts.push_back(spec.program);
  for (const std::string& arg : spec.args) {
    if (arg.find('\0') != std::string::npos) {
      return std::unexpected(FsError::own("argument contained an unexpected NUL byte"));
    }
    argv_texts.push_back(arg);
  }
  std::vector<std::string> env_texts = child_environment(spec);
  // Taken once both text vectors are complete, because growing them could move the strings.
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  SpawnSetup setup;
  // The child's ends are locals and close on every return. A write end left open here would keep
  // the output pipes from ever reaching end of file.
  UniqueFd in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
  if (auto r = plan_stream(setup, STDIN_FILENO, spec.stdin_mode, true, in_ours, in_theirs); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = plan_stream(setup, STDOUT_FILENO, spec.stdout_mode, false, out_ours, out_theirs);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = plan_stream(setup, STDERR_FILENO, spec.stderr_mode, false, err_ours, err_theirs);
      !r) {
    return std::unexpected(r.error());
  }
  std::string cwd_text;
  if (spec.cwd) {
    BASE_TRY_VOID(check_path_has_no_nul(*spec.cwd));
    cwd_text = spec.cwd->string();
    // The child changes directory before the program is started, so a relative program path
    // containing a slash is looked up from the new directory.
    int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_text.c_str());
    if (rc != 0) return std::unexpected(FsError::from_errno(rc));
  }

  // Its own process group; signals that this process ignores (SIGPIPE) back to their default,
  // and nothing blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  // Group 0 stands for the child's own pid, which is why the kill calls can address the group as
  // -pid_.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &no_mask);
  // Without these flags the three attributes set above would be ignored.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv_texts.front().c_str(), &setup.actions, &setup.attr,
                          argv.data(), envp.data());
  if (rc != 0) return std::unexpected(FsError::from_errno(rc));

  // From here the process has an owner: dropping `child` unwaited kills and reaps it.
  ChildProcess child(pid);
  child.stdin_ = std::move(in_ours);
  child.stdout_ = std::move(out_ours);
  child.stderr_ = std::move(err_ours);
  return child;
}

// The source is left with -1, so its destructor does not kill the child that has just moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended first, or nothing would be left to reap it.
    discard();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  discard();
}

void ChildProcess::discard() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Needed before the kills: with pid_ at -1, kill(pid_) would address every process this one may
  // signal, and waitpid any of its children.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it had not yet joined its group
  int status = 0;
  // Reaping keeps the killed child from staying behind as a zombie.
  retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); });
  pid_ = -1;
}

// Blocks without limit. A child writing to a full pipe that nobody reads does not end, so piped
// output has to be drained first.
FsResult<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(FsError::from_errno(ECHILD));
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); }) < 0) {
    return std::unexpected(FsError::from_errno(errno));
  }
  // Once reaped, the pid can be given to another process, so it is forgotten at once.
  pid_ = -1;
  return decode_status(status);
}

// An empty optional means the time ran out; the child is then still running and owned, and can be
// waited for again.
FsResult<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::unexpected(FsError::from_errno(ECHILD));
  const auto deadline = Clock::now() + timeout;
  UniqueFd pidfd(pidfd_open_for(pid_));
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so a timeout of zero still collects a child that has
    // already ended.
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return std::optional<ExitStatus>(decode_status(status));
    }
    if (got < 0 && errno != EINTR) return std::unexpected(FsError::from_errno(errno));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd.valid()) {
      // The result of poll is not needed, as waitpid decides on the next round. The cap of 1000 ms
      // keeps the cast to int in range.
      pollfd entry{pidfd.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Only sends the signal; the child still has to be reaped by a wait or by the destructor.
void ChildProcess::kill_group(int signal) {
  if (pid_ <= 0) return;  // once reaped, the group id may name someone else's group
  // The single process is the fallback for when its group cannot be signalled.
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

// One poll loop serves the three pipes until they are closed, then the child is reaped in the time
// left. Writing the whole input before reading could deadlock: the child would block on a full
// output pipe while this process blocks on its stdin.
FsResult<CapturedRun> run_captured(ChildSpec spec, std::optional<std::string_view> stdin_bytes,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<std::size_t> output_cap) {
  if (stdin_bytes) spec.stdin_mode = ChildStdio::pipe;
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess child = std::move(*spawned);

  CapturedRun run;
  std::string_view to_write = stdin_bytes.value_or(std::string_view{});
  UniqueFd& in = child.stdin_pipe();
  if (in.valid()) {
    // With nothing to write, closing the pipe at once gives the child end of file. Otherwise it is
    // made non-blocking, so a write larger than the free space returns instead of stalling the
    // loop.
    if (to_write.empty()) {
      in.reset();
    } else {
      ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;

  char buffer[16384];
  while (in.valid() || out.valid() || err.valid()) {
    pollfd entries[3];
    // Closed streams are skipped, so an index does not name a fixed stream; `owners` records which
    // one each entry stands for.
    UniqueFd* owners[3];
    nfds_t count = 0;
    if (in.valid()) {
      entries[count] = {in.get(), POLLOUT, 0};
      owners[count++] = &in;
    }
    if (out.valid()) {
      entries[count] = {out.get(), POLLIN, 0};
      owners[count++] = &out;
    }
    if (err.valid()) {
      entries[count] = {err.get(), POLLIN, 0};
      owners[count++] = &err;
    }
    int wait_ms = -1;
    // After a timeout the deadline is no longer looked at, and the loop goes on to collect the
    // output still in the pipes.
    if (deadline && !run.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        run.timed_out = true;
        child.kill_group(SIGKILL);
        in.reset();
        continue;
      }
      // The cast above rounds down, so 2.7 ms left counts as 2; adding 1 avoids waking just short
      // of the deadline. Longer waits are split into rounds of at most a minute.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
    }
    int ready = ::poll(entries, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Returning drops `child`, which kills and reaps it.
      return std::unexpected(FsError::from_errno(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &in) {
        ssize_t n = write_without_sigpipe(fd.get(), to_write);
        if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
        // Closing after the last byte tells the child its input is complete. EAGAIN leaves the
        // rest for a later round; another error, such as EPIPE, closes this pipe without failing
        // the run.
        if ((n < 0 && errno != EAGAIN) || to_write.empty()) fd.reset();
        continue;
      }
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        const bool is_out = &fd == &out;
        std::string& kept = is_out ? run.stdout_bytes : run.stderr_bytes;
        std::size_t take = static_cast<std::size_t>(n);
        // With a cap of 10 and 8 bytes kept, a read of 5 keeps 2 and marks the stream as cut.
        // Reading goes on past the cap, with the bytes dropped, so that the child does not block
        // on a full pipe.
        if (output_cap && kept.size() + take > *output_cap) {
          take = *output_cap - std::min(kept.size(), *output_cap);
          (is_out ? run.stdout_cut : run.stderr_cut) = true;
        }
        kept.append(buffer, take);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
  // Closed pipes do not mean the child has ended, as it may close its output and run on. What is
  // left of the timeout still bounds it.
  if (deadline && !run.timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      run.status = **ended;
      return run;
    }
    run.timed_out = true;
    child.kill_group(SIGKILL);
  }
  // Reached without a deadline or after the kill.
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

}  // namespace base
