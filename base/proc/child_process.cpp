// The one child-process owner of the code base: spawning (by a child sharing this process's
// memory until its exec, or by fork and exec when pre-exec steps must run in the child, exec
// failures coming back through an error pipe), waiting through a pidfd, killing the whole group
// of a child that is dropped, and a capture helper.
#include "base/proc/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <thread>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/proc/orphan_reaper.hpp"
#include "base/proc/ownership_marks.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/program_lookup.hpp"
#include "base/proc/streaming_child.hpp"
#include "base/proc/write_signals.hpp"

extern char** environ;

// ThreadSanitizer keeps its own state for every thread of this process: a child sharing this
// process's memory would run the sanitizer's hooks on its parent's state and make it report races
// that are none (and a sanitized run die starting threads), so such a build forks instead.
#if defined(__SANITIZE_THREAD__)
#define BASE_SPAWN_BY_FORK_ONLY 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BASE_SPAWN_BY_FORK_ONLY 1
#endif
#endif

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

// close_range's flag that marks the range close-on-exec instead of closing it (Linux 5.11).
constexpr unsigned kCloseRangeCloexec = 1U << 2;

#ifdef BASE_SPAWN_BY_FORK_ONLY
constexpr bool kChildMayShareMemory = false;
#else
constexpr bool kChildMayShareMemory = true;
#endif

// A pipe with both ends close-on-exec; the child's end is joined to its stream by dup2, which
// clears the flag on the copy only.
FsResult<std::pair<UniqueFd, UniqueFd>> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(FsError::from_errno(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the additions laid over it in order (the last pair of a name
// wins) and the removals taken out last.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  const auto& additions = spec.env_add;
  auto removed = [&](std::string_view name) {
    for (const std::string& gone : spec.env_remove) {
      if (gone == name) return true;
    }
    return spec.unowned && std::ranges::find(kOwnershipMarkVars, name) != kOwnershipMarkVars.end();
  };
  auto added_from = [&](std::string_view name, std::size_t from) {
    for (std::size_t i = from; i < additions.size(); ++i) {
      if (additions[i].first == name) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view name = entry_name(*entry);
    if (!spec.inherit_env &&
        std::find(spec.env_keep.begin(), spec.env_keep.end(), name) == spec.env_keep.end()) {
      continue;
    }
    if (!added_from(name, 0) && !removed(name)) entries.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < additions.size(); ++i) {
    const auto& [name, value] = additions[i];
    if (!added_from(name, i + 1) && !removed(name)) entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// One standard stream of the child as this process prepares it before the fork.
struct StreamPlan {
  int target;
  ChildStdio mode;
  bool child_reads;
  UniqueFd ours;    // this process's end of a pipe
  UniqueFd theirs;  // the child's end, joined to `target` in the child
};

FsResult<void> open_stream(StreamPlan& plan) {
  if (plan.mode != ChildStdio::pipe) return {};
  auto [read_end, write_end] = BASE_TRY(open_pipe());
  plan.ours = std::move(plan.child_reads ? write_end : read_end);
  plan.theirs = std::move(plan.child_reads ? read_end : write_end);
  return {};
}

// Everything the child touches before its exec, prepared beforehand so that the child allocates
// nothing: it may share this process's memory, and after a fork of a threaded process only
// async-signal-safe calls are sound.
struct ExecPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;
  const char* cwd = nullptr;
  const StreamPlan* streams = nullptr;
  const std::vector<PreExecStep>* steps = nullptr;
  int error_fd = -1;
  bool new_session = false;
  bool unowned = false;
};

// Joins a descriptor to a standard stream; dup2 onto itself would keep close-on-exec set.
[[gnu::no_sanitize_address]] int join_stream(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  return retry_on_eintr([&] { return ::dup2(fd, target); }) < 0 ? errno : 0;
}

// Sets close-on-exec on every descriptor above the standard streams, so the program inherits
// none of them while the spawn's own error pipe still works until the exec. Where the kernel
// cannot do it in one call, each descriptor up to the limit is marked.
[[gnu::no_sanitize_address]] int inherit_no_descriptors() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return 0;
#endif
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  const rlim_t end = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < end; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  return 0;
}

[[noreturn]] void fail_in_child(int error_fd, int err) {
  retry_on_eintr([&] { return ::write(error_fd, &err, sizeof err); });
  ::_exit(127);
}

// Every signal that reached the child while it still shared this process's group was sent to this
// process's group (a terminal's Ctrl-C, its Ctrl-Z, a `kill` of the group), and is this process's
// own to act on, which it does: the child, now in a group of its own, drops each of them rather
// than acting on it before its program ever ran. A stop (SIGTSTP, SIGTTIN, SIGTTOU) delivered now
// would stop it in a group the terminal's `fg` never reaches again; a SIGINT or SIGTERM would end
// it unasked. Signals are held back from before the fork until the exec, so whatever is pending
// here came in meanwhile; once they are let through, whatever is sent to the child itself takes
// its default course. A signal this process ignores stays ignored, as an exec keeps it.
[[gnu::no_sanitize_address]] void leave_parents_signals() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP || sigismember(&pending, sig) != 1) continue;
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    // Ignoring a signal discards it when pending (every queued instance of a real-time one); the
    // disposition it had (the default, by now) then applies to later ones.
    ::sigaction(sig, &ignore, nullptr);
    ::sigaction(sig, &now, nullptr);
  }
}

// The child's group, streams and working directory as the plan asks, then the caller's steps:
// the errno value that failed, else 0. A parent started with a standard stream closed may hold a
// pipe end at 0, 1 or 2, where joining another stream would overwrite it: such ends move up
// first. Runs in a child that may share this process's memory, hence uninstrumented.
[[gnu::no_sanitize_address]] int set_up_child(const ExecPlan& plan) {
  int theirs[3];
  for (int i = 0; i < 3; ++i) {
    theirs[i] = plan.streams[i].theirs.get();
    if (theirs[i] >= 0 && theirs[i] < 3) theirs[i] = ::fcntl(theirs[i], F_DUPFD_CLOEXEC, 3);
    if (plan.streams[i].mode == ChildStdio::pipe && theirs[i] < 0) return errno;
  }
  if (plan.new_session || plan.unowned ? ::setsid() < 0 : ::setpgid(0, 0) != 0) return errno;
  leave_parents_signals();
  for (int i = 0; i < 3; ++i) {
    const StreamPlan& stream = plan.streams[i];
    int err = 0;
    if (stream.mode == ChildStdio::pipe) {
      err = join_stream(theirs[i], stream.target);
    } else if (stream.mode == ChildStdio::null) {
      int fd = ::open("/dev/null", (stream.child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      err = fd < 0 ? errno : join_stream(fd, stream.target);
    }
    if (err != 0) return err;
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) return errno;
  if (plan.unowned) {
    if (int err = inherit_no_descriptors(); err != 0) return err;
  }
  for (const PreExecStep& step : *plan.steps) {
    if (int err = step(); err != 0) return err;
  }
  return 0;
}

// Executes the first candidate that runs, as the platform's own spawn searches PATH; gives the
// errno value that tells why none did.
[[gnu::no_sanitize_address]] int exec_first_candidate(const ExecPlan& plan) {
  int last = ENOENT;
  bool denied = false;
  for (const std::string& file : plan.candidates) {
    ::execve(file.c_str(), plan.argv.data(), plan.envp.data());
    last = errno;
    if (last == EACCES) {
      denied = true;
    } else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
               last != ETIMEDOUT) {
      break;
    }
  }
  return denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last;
}

// What a child that shares this process's memory is handed, and the errno value it leaves
// behind when it cannot exec (0 when it did).
struct SharedChild {
  const ExecPlan* plan = nullptr;
  int err = 0;
};

// Every handler this process installed is set back to the default (the write signals always,
// which our programs ignore for their own writes), so that no signal arriving before the exec
// runs a handler of ours in the child (on memory it may share with us); other ignored signals
// stay ignored, as an exec would keep them. The C library's own signals refuse sigaction and are
// left alone: nothing sends them to the child, and its exec resets them.
[[gnu::no_sanitize_address]] void default_handlers_in_child() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (!is_write_signal(sig)) {
      struct sigaction now {};
      if (::sigaction(sig, nullptr, &now) != 0) continue;
      if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) continue;
    }
    ::sigaction(sig, &dfl, nullptr);
  }
}

// The forked child's side of the spawn, started with every signal blocked as the shared child
// is: no handler of ours left, its setup, the signal mask cleared, exec. A signal that reaches it
// before its exec so never runs a handler of this process's in the child (where it would act for
// this process a second time). A failure goes back through the error pipe, moved above the
// standard streams first.
[[noreturn]] void exec_in_child(const ExecPlan& plan) {
  default_handlers_in_child();
  int error_fd = plan.error_fd;
  if (error_fd < 3) error_fd = ::fcntl(error_fd, F_DUPFD_CLOEXEC, 3);
  if (error_fd < 0) ::_exit(127);
  if (int err = set_up_child(plan); err != 0) fail_in_child(error_fd, err);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  fail_in_child(error_fd, exec_first_candidate(plan));
}

// The shared child, started with every signal blocked: handlers reset, its setup, the signal
// mask cleared, exec. It writes only its own stack and `err`, and returning ends it (the
// clone wrapper exits with the value, running nothing of this process's).
[[gnu::no_sanitize_address]] int run_shared_child(void* raw) {
  auto& child = *static_cast<SharedChild*>(raw);
  default_handlers_in_child();
  int err = set_up_child(*child.plan);
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    err = exec_first_candidate(*child.plan);
  }
  child.err = err;
  return 127;
}

// The spawn without caller steps: a child that shares this process's memory, this thread held
// until it has executed its program or failed to (so its exec failure is read from memory). Its
// stack is this thread's own and kept for the thread's later spawns: mapping and unmapping a
// fresh one for every child, as the platform's spawn does, costs this process a TLB flush on
// every CPU its threads ran on, which with many threads was most of what a spawn cost it.
FsResult<pid_t> spawn_sharing_memory(const ExecPlan& plan) {
  constexpr std::size_t kChildStackBytes = 64 * 1024;
  thread_local std::unique_ptr<std::byte[]> child_stack;
  if (!child_stack) {
    child_stack.reset(new (std::nothrow) std::byte[kChildStackBytes]);
    if (!child_stack) return std::unexpected(FsError::from_errno(ENOMEM));
  }
  SharedChild child{&plan, 0};
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  child_start_beginning();
  const pid_t pid = ::clone(run_shared_child, child_stack.get() + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  child_start_done(pid);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(FsError::from_errno(clone_errno));
  if (child.err != 0) {
    int status = 0;
    retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    child_reaped(pid);
    return std::unexpected(FsError::from_errno(child.err));
  }
  return pid;
}

// Whether the error pipe has spoken (an errno value, or its end at the exec) within `bound`.
bool exec_settled_within(int error_fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{error_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read then tells
    if (Clock::now() >= deadline) return false;
  }
}

}  // namespace

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{};
}

std::string signal_text(int signal) {
  // glibc names the signals it knows without their "SIG".
  const char* name = ::sigabbrev_np(signal);
  std::string text = std::to_string(signal);
  if (name != nullptr) text.append(" (SIG").append(name).append(")");
  return text;
}

// The signal is blocked for this thread during the write and a pending one is consumed before
// it is unblocked.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending_before;
  sigpending(&pending_before);
  const bool was_pending = sigismember(&pending_before, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    retry_on_eintr([&] { return sigtimedwait(&pipe_only, nullptr, &zero); });
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

FsResult<void> write_all_without_sigpipe(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write_without_sigpipe(fd, bytes);
    if (n < 0) return std::unexpected(FsError::from_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FsResult<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  if (spec.program.empty()) return std::unexpected(FsError::from_errno(ENOENT));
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
  std::string cwd_text;
  if (spec.cwd) {
    BASE_TRY_VOID(check_path_has_no_nul(*spec.cwd));
    cwd_text = spec.cwd->string();
  }

  StreamPlan streams[3] = {{STDIN_FILENO, spec.stdin_mode, true, {}, {}},
                           {STDOUT_FILENO, spec.stdout_mode, false, {}, {}},
                           {STDERR_FILENO, spec.stderr_mode, false, {}, {}}};
  for (StreamPlan& stream : streams) {
    BASE_TRY_VOID(open_stream(stream));
  }
  ExecPlan plan;
  plan.argv = c_strings(argv_texts);
  plan.envp = c_strings(env_texts);
  plan.cwd = spec.cwd ? cwd_text.c_str() : nullptr;
  plan.streams = streams;
  plan.steps = &spec.pre_exec;
  plan.new_session = spec.new_session;
  plan.unowned = spec.unowned;
  auto adopt = [&](pid_t pid) {
    ChildProcess child(pid);
    child.pidfd_ = open_pidfd(pid);
    child.stdin_ = std::move(streams[0].ours);
    child.stdout_ = std::move(streams[1].ours);
    child.stderr_ = std::move(streams[2].ours);
    return child;
  };
  const char* path = ::getenv("PATH");
  plan.candidates =
      program_candidates(spec.program, path ? std::optional<std::string_view>(path) : std::nullopt);
  // A child sharing this process's memory holds this thread until its exec, without bound.
  if (kChildMayShareMemory && spec.pre_exec.empty() && !spec.exec_wait) {
    auto spawned = spawn_sharing_memory(plan);
    for (StreamPlan& stream : streams) stream.theirs.reset();
    return adopt(BASE_TRY(spawned));
  }

  // Fork and exec, so the caller's steps (they may write memory), or a thread-sanitized build's
  // child, run in a child of its own; the error pipe (close-on-exec, so a successful exec closes
  // it) tells whether the exec happened before spawn returns.
  auto [error_read, error_write] = BASE_TRY(open_pipe());
  plan.error_fd = error_write.get();

  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  child_start_beginning();
  const pid_t pid = ::fork();
  const int fork_errno = errno;
  if (pid == 0) exec_in_child(plan);
  child_start_done(pid);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(FsError::from_errno(fork_errno));

  // The error pipe's write end closes in the child when exec succeeds: end of file here means
  // the program runs, an errno value that it never will.
  error_write.reset();
  for (StreamPlan& stream : streams) stream.theirs.reset();
  if (spec.exec_wait && !exec_settled_within(error_read.get(), *spec.exec_wait)) {
    return adopt(pid);
  }
  int child_errno = 0;
  const ssize_t got =
      retry_on_eintr([&] { return ::read(error_read.get(), &child_errno, sizeof child_errno); });
  if (got > 0) {
    int status = 0;
    retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    child_reaped(pid);
    return std::unexpected(FsError::from_errno(child_errno != 0 ? child_errno : ECHILD));
  }
  return adopt(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      raw_status_(std::exchange(other.raw_status_, std::nullopt)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    discard();
    pid_ = std::exchange(other.pid_, -1);
    raw_status_ = std::exchange(other.raw_status_, std::nullopt);
    pidfd_ = std::move(other.pidfd_);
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
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it had left its group
  int status = 0;
  retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); });
  child_reaped(pid_);
  pid_ = -1;
  pidfd_.reset();
}

void ChildProcess::reaped(int status) {
  child_reaped(pid_);
  pid_ = -1;
  raw_status_ = status;
  pidfd_.reset();
}

FsResult<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(FsError::from_errno(ECHILD));
  int status = 0;
  if (retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); }) < 0) {
    return std::unexpected(FsError::from_errno(errno));
  }
  reaped(status);
  return decode_wait_status(status);
}

FsResult<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::nanoseconds timeout) {
  if (pid_ <= 0) return std::unexpected(FsError::from_errno(ECHILD));
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      reaped(status);
      return std::optional<ExitStatus>(decode_wait_status(status));
    }
    if (got < 0 && errno != EINTR) return std::unexpected(FsError::from_errno(errno));
    const auto left = deadline - Clock::now();
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd_.valid()) {
      // Rounded up, so that a wait never wakes just before its deadline and spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd entry{pidfd_.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    } else {
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(5)));
    }
  }
}

void ChildProcess::kill_group(int signal) {
  if (pid_ <= 0) return;  // once reaped, the group id may name someone else's group
  if (::kill(-pid_, signal) != 0) ::kill(pid_, signal);
}

FsResult<CapturedRun> run_captured(ChildSpec spec, std::optional<std::string_view> stdin_bytes,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<std::size_t> output_cap) {
  if (stdin_bytes) spec.stdin_mode = ChildStdio::pipe;
  ChildProcess child = BASE_TRY(ChildProcess::spawn(spec));

  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  PipeExchange exchanged =
      BASE_TRY(exchange_with_child(child, stdin_bytes.value_or(std::string_view{}),
                                   ExchangeLimits{deadline, output_cap, false}));
  CapturedRun run;
  run.stdout_bytes = std::move(exchanged.stdout_bytes);
  run.stderr_bytes = std::move(exchanged.stderr_bytes);
  run.timed_out = exchanged.timed_out;
  run.stdout_cut = exchanged.stdout_cut;
  run.stderr_cut = exchanged.stderr_cut;
  if (deadline && !run.timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    auto ended = BASE_TRY(child.wait_for(std::max(left, std::chrono::milliseconds(0))));
    if (ended) {
      run.status = *ended;
      return run;
    }
    run.timed_out = true;
    child.kill_group(SIGKILL);
  }
  run.status = BASE_TRY(child.wait());
  return run;
}

}  // namespace base
