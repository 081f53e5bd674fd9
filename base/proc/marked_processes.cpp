// Processes found by the mark their environment carries, and ended through pidfds.
#include "base/proc/marked_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"

namespace base {
namespace {

constexpr std::size_t kMaxEnvironBytes = 16 * 1024 * 1024;
// A process holding more descriptors than this is looked at for its first ones only.
constexpr std::size_t kMaxDescriptorsLooked = 16384;

// The values an environment block ("NAME=value" entries split at NUL) gives the variable.
std::vector<std::string> environ_values(std::string_view block, std::string_view variable) {
  const std::string needle = std::string(variable) + "=";
  std::vector<std::string> values;
  while (!block.empty()) {
    const std::size_t nul = block.find('\0');
    const std::string_view entry = block.substr(0, nul);
    if (entry.starts_with(needle)) values.emplace_back(entry.substr(needle.size()));
    if (nul == std::string_view::npos) break;
    block.remove_prefix(nul + 1);
  }
  return values;
}

// Calls `visit` with the id and the directory of every process listed under `proc_root`; an
// unreadable root lists none.
template <typename Visit>
void for_each_process(const std::filesystem::path& proc_root, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_root, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (const auto pid = parse_pid(path_text(it->path().filename()))) visit(*pid, it->path());
  }
}

std::optional<std::uint64_t> start_time_in(const std::filesystem::path& proc_root, pid_t pid) {
  if (proc_root == "/proc") return read_process_start_time(pid);
  auto stat = read_file_limited(proc_root / std::to_string(pid) / "stat", kMaxStatBytes);
  if (!stat) return std::nullopt;
  return parse_stat_start_time(*stat);
}

// The inodes of the descriptors of process `pid` under the proc root open as `proc_fd` whose link
// text begins with `prefix`. Looked at through the root's descriptor, so that a look over every
// process builds no paths.
std::vector<InodeId> held_inodes(int proc_fd, pid_t pid, std::string_view prefix) {
  std::vector<InodeId> held;
  char fd_dir[32];
  std::snprintf(fd_dir, sizeof fd_dir, "%d/fd", static_cast<int>(pid));
  const int dir_fd = ::openat(proc_fd, fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return held;
  UniqueDir listing(::fdopendir(dir_fd));
  if (!listing) {
    ::close(dir_fd);
    return held;
  }
  std::size_t looked = 0;
  char link[512];
  while (const dirent* item = ::readdir(listing.get())) {
    if (item->d_name[0] == '.') continue;
    if (++looked > kMaxDescriptorsLooked) break;
    const ssize_t n = ::readlinkat(dir_fd, item->d_name, link, sizeof link);
    if (n <= 0 || !std::string_view(link, static_cast<std::size_t>(n)).starts_with(prefix))
      continue;
    struct stat st {};
    if (::fstatat(dir_fd, item->d_name, &st, 0) != 0) continue;
    held.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  return held;
}

// The owner of a process's entry under the proc root.
std::optional<uid_t> entry_user(int proc_fd, pid_t pid) {
  char entry[16];
  std::snprintf(entry, sizeof entry, "%d", static_cast<int>(pid));
  struct stat st {};
  if (::fstatat(proc_fd, entry, &st, 0) != 0) return std::nullopt;
  return st.st_uid;
}

// A found process held for signalling: its pidfd is opened before the process is checked, so
// whatever the check proves holds for the process the pidfd refers to.
struct HeldProcess {
  FoundProcess process;
  UniqueFd pidfd;
  bool by_id = false;  // the kernel has no pidfds: signal by id right after the check
};

HeldProcess hold(const FoundProcess& process) {
  HeldProcess held{process, open_pidfd(process.pid)};
  held.by_id = !held.pidfd.valid() && errno == ENOSYS;
  return held;
}

// Whether the process behind the id is still the one found and runs as this program's user.
bool still_ours(const FoundProcess& p, uid_t own_user) {
  return read_process_start_time(p.pid) == p.start_time && process_user(p.pid) == own_user;
}

bool send_checked(const HeldProcess& held, uid_t own_user, int signal) {
  if (!still_ours(held.process, own_user)) return false;
  if (held.pidfd.valid()) return signal_through_pidfd(held.pidfd.get(), signal);
  return held.by_id && ::kill(held.process.pid, signal) == 0;
}

// Waits until none of the processes runs any more or the deadline passes.
void wait_gone(const std::vector<HeldProcess>& held, std::chrono::steady_clock::time_point until,
               const std::function<bool()>& stop = {}) {
  constexpr std::chrono::milliseconds kLook{10};
  for (;;) {
    const bool any = std::any_of(held.begin(), held.end(),
                                 [](const HeldProcess& h) { return still_running(h.process); });
    const auto now = std::chrono::steady_clock::now();
    if (!any || now >= until || (stop && stop())) return;
    // sleep_for runs on the steady clock and resumes after an interrupted wait.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, until - now));
  }
}

}  // namespace

bool mark_within(std::string_view mark, std::string_view scope) {
  if (!mark.starts_with(scope)) return false;
  if (mark.size() == scope.size()) return true;
  // Below the scope only when the mark goes on at a component boundary.
  return mark[scope.size()] == '/' || (!scope.empty() && scope.back() == '/');
}

ProcessMarks ProcessMarks::read(std::string_view variable, const std::filesystem::path& proc_root) {
  return read_with_held(variable, {}, 0, proc_root);
}

ProcessMarks ProcessMarks::read_with_held(std::string_view variable, std::string_view link_prefix,
                                          std::uint64_t started_after,
                                          const std::filesystem::path& proc_root) {
  ProcessMarks marks;
  const pid_t own_pid = ::getpid();
  const uid_t own_user = ::geteuid();
  const UniqueFd proc_fd(
      link_prefix.empty() ? -1 : ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for_each_process(proc_root, [&](pid_t pid, const std::filesystem::path& entry) {
    std::vector<std::string> values;
    if (auto environ = read_file_limited(entry / "environ", kMaxEnvironBytes)) {
      values = environ_values(*environ, variable);
    }
    std::optional<std::uint64_t> start;
    std::vector<InodeId> held;
    if (proc_fd.valid() && pid != own_pid && entry_user(proc_fd.get(), pid) == own_user) {
      start = start_time_in(proc_root, pid);
      if (start && *start >= started_after) held = held_inodes(proc_fd.get(), pid, link_prefix);
    }
    if (values.empty() && held.empty()) return;
    // A process that ended since its environment was read has no start time: not found.
    if (!start) start = start_time_in(proc_root, pid);
    if (start) marks.marked_.push_back({{pid, *start}, std::move(values), std::move(held)});
  });
  return marks;
}

bool process_marked_within(pid_t pid, std::string_view variable, std::string_view scope) {
  if (pid < 1) return false;
  const auto environ = read_file_limited("/proc/" + std::to_string(pid) + "/environ",
                                         kMaxEnvironBytes);
  if (!environ) return false;
  const std::vector<std::string> values = environ_values(*environ, variable);
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& value) { return mark_within(value, scope); });
}

bool process_holds(pid_t pid, std::string_view link_prefix, const InodeId& inode) {
  if (pid < 1) return false;
  const UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return false;
  const std::vector<InodeId> held = held_inodes(proc_fd.get(), pid, link_prefix);
  return std::find(held.begin(), held.end(), inode) != held.end();
}

std::vector<FoundProcess> ProcessMarks::within(std::string_view scope) const {
  std::vector<FoundProcess> found;
  for (const Marked& marked : marked_) {
    if (std::any_of(marked.values.begin(), marked.values.end(),
                    [&](const std::string& value) { return mark_within(value, scope); })) {
      found.push_back(marked.process);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<FoundProcess> ProcessMarks::holding(const InodeId& inode) const {
  std::vector<FoundProcess> found;
  for (const Marked& marked : marked_) {
    if (std::find(marked.held.begin(), marked.held.end(), inode) != marked.held.end()) {
      found.push_back(marked.process);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<FoundProcess> ProcessMarks::within_or_holding(
    std::string_view scope, const std::optional<InodeId>& token) const {
  std::vector<FoundProcess> found = within(scope);
  if (!token) return found;
  std::vector<FoundProcess> held = holding(*token);
  std::vector<FoundProcess> both;
  std::set_union(found.begin(), found.end(), held.begin(), held.end(), std::back_inserter(both));
  return both;
}

std::vector<FoundProcess> find_marked_processes(std::string_view variable, std::string_view scope,
                                                const std::filesystem::path& proc_root) {
  return ProcessMarks::read(variable, proc_root).within(scope);
}

std::vector<pid_t> list_process_ids(const std::filesystem::path& proc_root) {
  std::vector<pid_t> ids;
  for_each_process(proc_root, [&](pid_t pid, const std::filesystem::path&) { ids.push_back(pid); });
  return ids;
}

std::vector<std::string_view> stat_fields(std::string_view stat_text, std::size_t count) {
  std::vector<std::string_view> tokens;
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return tokens;
  std::string_view rest = stat_text.substr(close + 1);
  while (!rest.empty() && tokens.size() < count) {
    const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\n\r\f\v");
    tokens.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return tokens;
}

std::vector<FoundProcess> find_group_members(pid_t group) {
  std::vector<FoundProcess> found;
  const uid_t own_user = ::geteuid();
  for_each_process("/proc", [&](pid_t pid, const std::filesystem::path& entry) {
    if (pid == group) return;
    auto stat = read_file_limited(entry / "stat", kMaxStatBytes);
    if (!stat) return;
    const std::vector<std::string_view> fields = stat_fields(*stat, 3);
    if (fields.size() < 3 || parse_pid(fields[2]) != group) return;
    // A zombie has ended already: there is nothing left of it to stop.
    if (fields[0] == "Z" || fields[0] == "X") return;
    const auto start = parse_stat_start_time(*stat);
    if (start && process_user(pid) == own_user) found.push_back({pid, *start});
  });
  std::sort(found.begin(), found.end());
  return found;
}

bool still_running(const FoundProcess& process) {
  const auto stat = read_process_stat(process.pid);
  return stat && stat->start_time == process.start_time && !stat->ended();
}

FoundProcess this_process() {
  const pid_t own = std::max<pid_t>(::getpid(), 0);
  return {own, read_process_start_time(own).value_or(0)};
}

EndedProcesses end_processes(const std::vector<FoundProcess>& processes,
                             std::chrono::milliseconds grace, const std::function<bool()>& stop) {
  EndedProcesses ended;
  const FoundProcess self = this_process();
  const uid_t own_user = ::geteuid();
  std::vector<HeldProcess> held;
  held.reserve(processes.size());
  for (const auto& process : processes) {
    if (process == self) continue;
    held.push_back(hold(process));
    if (send_checked(held.back(), own_user, SIGTERM)) {
      ++ended.asked;
      // A stopped process (a terminal's stop, its own) acts on SIGTERM only once continued:
      // otherwise its grace passes with the signal pending and its clean-up never runs.
      (void)send_checked(held.back(), own_user, SIGCONT);
    }
  }
  if (held.empty()) return ended;
  wait_gone(held, std::chrono::steady_clock::now() + grace, stop);
  std::vector<HeldProcess> killed;
  for (auto& entry : held) {
    if (!still_running(entry.process)) continue;
    if (send_checked(entry, own_user, SIGKILL)) ++ended.killed;
    killed.push_back(std::move(entry));
  }
  // SIGKILL cannot be refused; what a moment later still runs was not ours to end.
  wait_gone(killed, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  for (const auto& entry : killed) {
    if (still_running(entry.process)) ended.resisted.push_back(entry.process.pid);
  }
  return ended;
}

std::vector<FoundProcess> found_since(std::vector<FoundProcess> later,
                                      const std::vector<FoundProcess>& earlier) {
  std::erase_if(later, [&](const FoundProcess& process) {
    return std::binary_search(earlier.begin(), earlier.end(), process);
  });
  return later;
}

std::uint64_t kill_processes_and_groups(const std::vector<FoundProcess>& processes) {
  const pid_t own_pid = std::max<pid_t>(::getpid(), 0);
  const pid_t own_group = ::getpgrp();
  const uid_t own_user = ::geteuid();
  std::uint64_t hit = 0;
  for (const auto& process : processes) {
    if (process.pid == own_pid) continue;
    const HeldProcess held = hold(process);
    if (!still_ours(process, own_user)) continue;
    // While the checked process lives its group id cannot be handed to another group.
    const pid_t group = ::getpgid(process.pid);
    if (group > 0 && group != own_group) (void)::kill(-group, SIGKILL);
    (void)send_checked(held, own_user, SIGKILL);
    ++hit;
  }
  return hit;
}

}  // namespace base
