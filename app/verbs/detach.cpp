// `run --detach`: starts this program again as the run's own process, waits for its record and
// prints where the run's events go.
#include "app/verbs/detach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "app/graph/graph_loading.hpp"
#include "app/member_config/member_worktree.hpp"
#include "app/program/exit_codes.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_id.hpp"
#include "app/runstore/run_status.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json_writer.hpp"
#include "base/proc/child_process.hpp"
#include "base/proc/process_table.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "base/time/span_text.hpp"

namespace tessaloom {
namespace {

constexpr auto kRecordWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// How long the child has to tell its run id or show its record. A test build can shorten it
// through the variable the build names (milliseconds), so that a child held before it tells is
// reported without the test waiting the whole bound; other builds have no such variable.
std::chrono::milliseconds record_wait([[maybe_unused]] const EnvSnapshot& env) {
#ifdef TESSALOOM_TEST_DETACH_WAIT_VAR
  if (const auto named = env.get(TESSALOOM_TEST_DETACH_WAIT_VAR)) {
    if (const auto ms = base::parse_plus_decimal_u64(*named); ms && *ms <= 60'000) {
      return std::chrono::milliseconds(*ms);
    }
  }
#endif
  return kRecordWait;
}

// The task of a --task-file, as this process read and checked it, handed to the child whole as
// its standard input: a file of no name in memory, so that the child never reads the named file
// again (a pipe or FIFO this process has drained, or a file changed since), and the task is on no
// disk and in no command line. Nothing when the task has no file.
AppResult<std::optional<base::UniqueFd>> task_for_child(const RunArgs& args,
                                                        const std::optional<std::string>& task) {
  if (!args.task_file || !task) return std::optional<base::UniqueFd>();
  const auto cannot = [] {
    return std::unexpected(AppError::run(
        fmt::format("cannot hand the task to the detached run: {}", base::os_error_text(errno))));
  };
  base::UniqueFd fd(::memfd_create("tessaloom-task", MFD_CLOEXEC));
  if (!fd) return cannot();
  if (auto written = base::write_all(fd.get(), *task); !written) {
    return std::unexpected(AppError::run(
        fmt::format("cannot hand the task to the detached run: {}", written.error().text)));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return cannot();
  return std::optional<base::UniqueFd>(std::move(fd));
}

// Where the child reads a task handed to it as its standard input.
constexpr const char* kChildTaskFile = "/dev/stdin";

AppResult<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(AppError::config(
        fmt::format("cannot find this binary: {}", base::os_error_text(ec.value()))));
  }
  return path.string();
}

// What the child says on its standard error, gathered while this process waits for its record:
// the only place where a child refused before it ran tells why, in its own words. At most 64 KiB
// are kept; the pipe is read without blocking, so a child that says more never stalls on it.
class ChildErrors {
 public:
  explicit ChildErrors(base::UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fd_ ? ::fcntl(fd_.get(), F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fd_.reset();
  }

  // Reads what is there now; true once the pipe has ended (every writer closed it).
  bool drain() {
    char buffer[4096];
    while (fd_) {
      const ssize_t n =
          base::retry_on_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
      if (n == 0) return true;
      if (n < 0) return false;
      const auto room = kKeptBytes - std::min(kKeptBytes, text_.size());
      text_.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    return true;
  }

  // Why the child ended, as it said it: its error line without the program's own prefixes, which
  // the refusal this process reports puts back.
  std::string reason() const {
    std::string_view why = text_;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.remove_suffix(1);
    for (const std::string_view prefix : {"tessaloom: ", "invalid config: "}) {
      if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    }
    return std::string(why);
  }

 private:
  static constexpr std::size_t kKeptBytes = 64 * 1024;
  base::UniqueFd fd_;
  std::string text_;
};

// The run id the child tells as soon as it has made it, before it claims anything on disk: the
// one line it writes to the pipe this process gave it. Read without blocking; a pipe that ended
// without a whole line, or a line that is no run id, tells nothing.
class ToldRunId {
 public:
  explicit ToldRunId(base::UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fd_ ? ::fcntl(fd_.get(), F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) fd_.reset();
  }

  const std::optional<RunId>& read() {
    char buffer[256];
    while (fd_ && !id_) {
      const ssize_t n =
          base::retry_on_eintr([&] { return ::read(fd_.get(), buffer, sizeof buffer); });
      if (n <= 0) {
        if (n == 0) fd_.reset();
        break;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      if (const auto end = text_.find('\n'); end != std::string::npos) {
        if (auto id = check_run_id(std::string_view(text_).substr(0, end))) id_ = std::move(*id);
        fd_.reset();
      } else if (text_.size() > kMaxLine) {
        fd_.reset();
      }
    }
    return id_;
  }

 private:
  // A run id is a graph name's slug and two numbers; a line longer than this is none.
  static constexpr std::size_t kMaxLine = 4096;
  base::UniqueFd fd_;
  std::string text_;
  std::optional<RunId> id_;
};

// The child gets the null device as its standard input (or the task, `task_fd`) and output, a
// pipe as its standard error
// and a session of its own, so it outlives this process and is out of reach of the
// terminal's signals. Once this process has gone, the child's own writes to standard error fail
// as writes to a pipe nobody reads (the program ignores SIGPIPE), which tells nobody less than
// the null device did; the processes a run starts never inherit it, each has a pipe or the null
// device of its own. `id_pipe` is the write end through which the child tells its run id; it is
// named in kDetachIdFdVar and kept open across the exec, and the child closes it once it has
// written (or at once, when it cannot use it).
AppResult<base::ChildProcess> start_detached(const std::string& program,
                                             const std::vector<std::string>& args, int id_pipe,
                                             int task_fd, std::chrono::milliseconds exec_wait,
                                             [[maybe_unused]] const EnvSnapshot& env) {
  base::ChildSpec spec;
  // The start is part of the wait for the record: an exec that hangs (the program on a share
  // that stopped answering) holds this process no longer than the record would.
  spec.exec_wait = exec_wait;
  spec.program = program;
  spec.args = args;
  spec.stdin_mode = base::ChildStdio::null;
  if (task_fd >= 0) {
    // Joined after the null device: the task in place of nothing to read.
    spec.pre_exec.push_back([task_fd]() -> int {
      return base::retry_on_eintr([&] { return ::dup2(task_fd, STDIN_FILENO); }) < 0 ? errno : 0;
    });
  }
  spec.stdout_mode = base::ChildStdio::null;
  spec.stderr_mode = base::ChildStdio::pipe;
  // A session of its own, not only a group: a group in this process's session is orphaned when
  // this process exits, and the kernel then hangs up a group with a stopped member (a child still
  // setting up that was stopped), so the run this process says goes on would end with it.
  spec.new_session = true;
  if (id_pipe >= 0) {
    struct stat st {};
    if (::fstat(id_pipe, &st) != 0) {
      return std::unexpected(
          AppError::config(fmt::format("cannot detach: {}", base::os_error_text(errno))));
    }
    spec.env_add.emplace_back(std::string(kDetachIdFdVar),
                              fmt::format("{}.{}", id_pipe, st.st_ino));
    spec.pre_exec.push_back(
        [id_pipe]() -> int { return ::fcntl(id_pipe, F_SETFD, 0) == 0 ? 0 : errno; });
  }
#ifdef TESSALOOM_TEST_HOLD_BEFORE_EXEC_VAR
  // A test build can hold the child before its exec, as an exec that hangs holds it: with its
  // signals let in, as they are in the exec, so that a signal takes its default course.
  if (env.get(TESSALOOM_TEST_HOLD_BEFORE_EXEC_VAR)) {
    spec.pre_exec.push_back([]() -> int {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (;;) ::pause();
    });
  }
#endif
  auto child = base::ChildProcess::spawn(spec);
  if (!child) {
    return std::unexpected(AppError::config(fmt::format("cannot detach: {}", child.error().text)));
  }
  return std::move(*child);
}

// A refusal of the detached run in its own words, of the kind its exit status shows: a refused
// configuration (2) is one here too, any other failure the run's own (1).
AppError refusal_as_child_ended(const base::ChildProcess& child, std::string text) {
  const auto status = base::decode_wait_status(child.raw_status().value_or(0));
  if (status.exited_with(AppError::config({}).exit_status())) {
    return AppError::config(std::move(text));
  }
  return AppError::run(std::move(text));
}

// How the child ended, for a refusal that has no words of its own.
std::string child_end_text(const base::ChildProcess& child) {
  const auto status = base::decode_wait_status(child.raw_status().value_or(0));
  if (status.code) return fmt::format("exit {}", *status.code);
  return fmt::format("ended by signal {}", status.signal.value_or(0));
}

// The refusal of a child whose record shows it was refused before its first member started; it
// ends at once, and what it said on its way out is its reason.
AppError child_refusal(base::ChildProcess& child, ChildErrors& errors, const Record& record) {
  (void)child.wait_for(kRecordWait);
  errors.drain();
  const std::string why = errors.reason();
  const std::string& id = record.run_id.value;
  if (why.empty()) {
    return AppError::config(
        fmt::format("the detached run {} was refused before its first member started (exit {}); "
                    "`tessaloom history show {}` shows its record",
                    id, *record.exit_code, id));
  }
  return AppError::config(fmt::format("the detached run {} was refused: {}", id, why));
}

}  // namespace

std::string write_detach_record(const DetachRecord& record) {
  base::Json out = base::Json::object();
  out["run_id"] = record.run_id;
  out["events_path"] = record.events_path;
  out["pid"] = record.pid;
  return base::to_compact_json(out);
}

std::vector<std::string> detached_child_args(const RunArgs& args) {
  std::vector<std::string> out{"run", args.graph};
  if (args.task) out.insert(out.end(), {"--task", *args.task});
  if (args.task_file) out.insert(out.end(), {"--task-file", args.task_file->string()});
  if (args.dir) out.insert(out.end(), {"--dir", args.dir->string()});
  for (const auto& label : args.label) out.insert(out.end(), {"--label", label});
  for (const auto& set : args.set) out.insert(out.end(), {"--set", set});
  if (args.event_filter) out.insert(out.end(), {"--event-filter", *args.event_filter});
  return out;
}

const Record* find_child_record(const std::vector<Record>& records,
                                const std::vector<std::string>& before, pid_t child) {
  // A run id ends in "-{pid}" of the process that made it; only the child's own run counts,
  // whatever else started in the store meanwhile.
  const std::string suffix = fmt::format("-{}", child);
  for (const auto& record : records) {
    const auto& id = record.run_id.value;
    if (std::find(before.begin(), before.end(), id) != before.end()) continue;
    if (id.ends_with(suffix)) return &record;
  }
  return nullptr;
}

std::optional<base::UniqueFd> take_detach_id_pipe(EnvSnapshot& env) {
  const auto named = env.get(kDetachIdFdVar);
  if (!named) return std::nullopt;
  const std::string value(*named);
  env.vars.erase(std::string(kDetachIdFdVar));
  ::unsetenv(std::string(kDetachIdFdVar).c_str());
  // "<fd>.<inode>": a descriptor that is not the very pipe the starter made (a stray variable, a
  // standard stream) is never written to.
  const auto dot = value.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const auto fd = base::parse_pid(std::string_view(value).substr(0, dot));
  const auto inode = base::parse_plus_decimal_u64(std::string_view(value).substr(dot + 1));
  if (!fd || *fd <= STDERR_FILENO || !inode) return std::nullopt;
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_ino != *inode) return std::nullopt;
  // Nothing the run starts inherits it.
  if (::fcntl(*fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return base::UniqueFd(*fd);
}

void tell_run_id(base::UniqueFd& pipe, std::string_view run_id) {
  if (!pipe) return;
  // The starter may have gone: a write that fails tells nobody less.
  (void)base::write_all(pipe.get(), std::string(run_id) + "\n");
  pipe.reset();
}

AppResult<std::uint32_t> run_detached(const RunArgs& args, const EnvSnapshot& env,
                                      std::ostream& out, std::ostream& err) {
  // The arguments are checked as the run checks them, so that a faulty one is refused before
  // anything starts; the child reads them again.
  const auto inputs = BASE_TRY(resolve_run_inputs(args, env));
  const auto graph = BASE_TRY(load_graph(inputs.graph, inputs.sets, false, env, inputs.task,
                                         RunAdditions{inputs.labels, inputs.event_filter}));
  // The child resolves the working directories from the same current directory as this process.
  BASE_TRY_VOID(check_worktrees(graph, inputs.dir));
  const auto& runs_dir = inputs.runs_dir;
  std::vector<std::string> before;
  for (const auto& record : list_runs(runs_dir)) before.push_back(record.run_id.value);

  auto program = BASE_TRY(own_executable());
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(
        AppError::config(fmt::format("cannot detach: {}", base::os_error_text(errno))));
  }
  base::UniqueFd id_read(fds[0]);
  base::UniqueFd id_write(fds[1]);
  const auto task_fd = BASE_TRY(task_for_child(args, inputs.task));
  RunArgs child_args = args;
  if (task_fd) child_args.task_file = kChildTaskFile;
  // The bound covers the whole start, the child's exec included.
  const auto waited = record_wait(env);
  const auto deadline = std::chrono::steady_clock::now() + waited;
  auto child = BASE_TRY(start_detached(program, detached_child_args(child_args), id_write.get(),
                                       task_fd ? task_fd->get() : -1, waited, env));
  // Only the child holds the write end now, so the pipe ends when the child has told or ended.
  id_write.reset();
  // Kept apart: the child's own handle forgets its id once it is reaped.
  const pid_t pid = child.pid();
  ChildErrors errors(std::move(child.stderr_pipe()));
  ToldRunId told(std::move(id_read));

  const auto print_started = [&](const std::string& run_id,
                                 const std::filesystem::path& events_path) {
    out << base::json_for_terminal(write_detach_record(
               {run_id, base::path_text(events_path), static_cast<std::uint32_t>(pid)}))
        << '\n'
        << std::flush;
    (void)child.release();
    return 0u;
  };
  // The child is starting for as long as it lives and has not refused: it is never reported as
  // failed while it goes on. Its record is waited for up to kRecordWait, so that a refusal it
  // meets while it sets up is still reported as one; after that, a child that still lives is
  // reported started, with the id it told, even when a slow disk still holds its record back.
  for (;;) {
    errors.drain();
    const std::optional<RunId>& id = told.read();
    // Asked before the store is read, so that a child found ended has had its last say there.
    const bool ended =
        child.wait_for(std::chrono::nanoseconds(0)).value_or(std::nullopt).has_value();
    const auto records = list_runs(runs_dir);
    const Record* found = nullptr;
    if (id) {
      for (const auto& record : records) {
        if (record.run_id == *id) found = &record;
      }
    } else {
      found = find_child_record(records, before, pid);
    }
    if (found && run_refused(*found)) {
      return std::unexpected(child_refusal(child, errors, *found));
    }
    // Started: past its set-up, where a refusal can no longer come, or ended as a run ends.
    if (found && (found->exit_code || run_set_up(*found))) {
      return print_started(found->run_id.value, found->events_path);
    }
    if (ended) {
      // It will never start now; waiting out the deadline would only hide why.
      errors.drain();
      const std::string why = errors.reason();
      if (found) {
        const std::string& run_id = found->run_id.value;
        return std::unexpected(refusal_as_child_ended(
            child, why.empty() ? fmt::format("the detached run {} ended before it started ({}); "
                                             "`tessaloom history show {}` shows its record",
                                             run_id, child_end_text(child), run_id)
                               : fmt::format("the detached run {} ended before it started: {}",
                                             run_id, why)));
      }
      return std::unexpected(refusal_as_child_ended(
          child, why.empty()
                     ? fmt::format("the detached run ended before it recorded itself "
                                   "({}), without saying why",
                                   child_end_text(child))
                     : fmt::format("the detached run ended before it recorded itself: {}", why)));
    }
    // Still setting up when the wait is over: it is on its way, as far as can be told.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (found) return print_started(found->run_id.value, found->events_path);
      if (id) return print_started(id->value, runs_dir / id->value / "events.jsonl");
      // Alive and nameless: neither started nor refused, so it is said as it is, and left to go
      // on; it is never waited for without end.
      err << fmt::format(
                 "tessaloom: the detached run is still setting up {} after it was started and "
                 "has not told its run id yet; it goes on as pid {} (`tessaloom history` lists it "
                 "once it has recorded itself, `kill {}` ends it)\n",
                 base::span_text(waited), pid, pid)
          << std::flush;
      (void)child.release();
      return static_cast<std::uint32_t>(kExitStillStarting);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tessaloom
