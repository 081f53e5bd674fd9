// A test body in a forked copy of the process, its report read back through a pipe.
#include "base/testing/forked_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_table.hpp"

namespace base::testing {

bool ForkedRun::ok() const {
  return exited_with(0);
}

bool ForkedRun::exited_with(int code) const {
  // A failed pipe or fork leaves wait_status at 0, which reads as a normal exit with code 0, so
  // stalled has to be ruled out too.
  return !stalled && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

ForkedRun run_forked(const std::function<int(std::string& report)>& body,
                     std::chrono::milliseconds bound) {
  ForkedRun run;
  int fds[2];
  // Close-on-exec keeps a program the body starts from holding the write end, which would delay
  // end of file past the copy's exit.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.report = "cannot make a pipe";
    run.stalled = true;
    return run;
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t copy = ::fork();
  if (copy < 0) {
    run.report = "cannot fork";
    run.stalled = true;
    return run;
  }
  if (copy == 0) {
    read_end.reset();
    std::string report;
    const int code = body(report);
    (void)write_all(write_end.get(), report);
    ::_exit(code);
  }
  // While this process held its own write end, read would never report end of file.
  write_end.reset();
  char chunk[4096];
  for (;;) {
    pollfd entry{read_end.get(), POLLIN, 0};
    // The copy writes only after body returns, so the first wait spans the whole body; each later
    // chunk gets a fresh bound.
    const int ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
    if (ready == 0) {
      run.stalled = true;
      break;
    }
    if (ready < 0 && errno == EINTR) continue;
    const ssize_t got = retry_on_eintr([&] { return ::read(read_end.get(), chunk, sizeof chunk); });
    if (got <= 0) break;
    run.report.append(chunk, static_cast<std::size_t>(got));
  }
  if (run.stalled) {
    // Children are looked up while the copy still lives: once it dies they get another parent and
    // the link is lost.
    for (const pid_t pid : list_process_ids()) {
      const auto stat = read_stat_text(pid);
      const auto links = stat ? parse_stat_links(*stat) : std::nullopt;
      if (links && links->parent == copy) ::kill(pid, SIGKILL);
    }
    ::kill(-copy, SIGKILL);
    ::kill(copy, SIGKILL);
  }
  (void)retry_on_eintr([&] { return ::waitpid(copy, &run.wait_status, 0); });
  return run;
}

}  // namespace base::testing
