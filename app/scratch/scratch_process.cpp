// Processes started under a run directory are marked with it, so that the run (or `cancel
// --kill`) can find and signal what its members left running.
#include "app/scratch/scratch_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/num/saturating.hpp"
#include "base/proc/process_info.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

constexpr std::size_t kMaxEnvironBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxStatBytes = 64 * 1024;

std::optional<pid_t> parse_pid(std::string_view name) {
  int32_t value = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, value);
  if (ec != std::errc() || ptr != end || name.empty()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The marks an environment block ("NAME=value" entries split at NUL) carries.
std::vector<std::string> environ_marks(std::string_view block) {
  const std::string needle = std::string(kScratchDirVar) + "=";
  std::vector<std::string> marks;
  while (!block.empty()) {
    const std::size_t nul = block.find('\0');
    const std::string_view entry = block.substr(0, nul);
    if (entry.starts_with(needle)) marks.emplace_back(entry.substr(needle.size()));
    if (nul == std::string_view::npos) break;
    block.remove_prefix(nul + 1);
  }
  return marks;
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
    if (const auto pid = parse_pid(base::path_text(it->path().filename()))) visit(*pid, it->path());
  }
}

std::optional<std::uint64_t> start_time_in(const std::filesystem::path& proc_root, pid_t pid) {
  if (proc_root == "/proc") return base::read_process_start_time(pid);
  auto stat = base::read_file_limited(proc_root / std::to_string(pid) / "stat", kMaxStatBytes);
  if (!stat) return std::nullopt;
  return base::parse_stat_start_time(*stat);
}

}  // namespace

std::string scratch_dir_text(const std::filesystem::path& dir) {
  return base::path_text(dir);
}

bool scratch_mark_matches(std::string_view mark, std::string_view dir_text) {
  if (!mark.starts_with(dir_text)) return false;
  if (mark.size() == dir_text.size()) return true;
  // Below the directory only when the mark goes on at a component boundary.
  return mark[dir_text.size()] == '/' || (!dir_text.empty() && dir_text.back() == '/');
}

void mark_scratch_command(const std::filesystem::path& dir, base::ChildSpec& command) {
  const std::string name(kScratchDirVar);
  std::erase_if(command.env_add, [&](const auto& pair) { return pair.first == name; });
  std::erase(command.env_remove, name);
  command.env_add.emplace_back(name, scratch_dir_text(dir));
  // A child that inherits only chosen variables still gets the mark: env_add always applies.
}

base::FsResult<base::ChildProcess> spawn_in_scratch(const std::filesystem::path& dir,
                                                    base::ChildSpec command) {
  mark_scratch_command(dir, command);
  return base::ChildProcess::spawn(command);
}

void mark_scratch_command(const std::filesystem::path& dir, std::vector<std::string>& environment) {
  const std::string needle = std::string(kScratchDirVar) + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(needle); });
  environment.push_back(needle + scratch_dir_text(dir));
}

ScratchMarks ScratchMarks::read(const std::filesystem::path& proc_root) {
  ScratchMarks marks;
  for_each_process(proc_root, [&](pid_t pid, const std::filesystem::path& entry) {
    auto environ = base::read_file_limited(entry / "environ", kMaxEnvironBytes);
    if (!environ) return;
    auto found = environ_marks(*environ);
    if (found.empty()) return;
    // A process that ended since its environment was read has no start time: not found.
    if (auto start = start_time_in(proc_root, pid)) {
      marks.marked_.push_back({{pid, *start}, std::move(found)});
    }
  });
  return marks;
}

std::vector<ScratchProcess> ScratchMarks::under(std::string_view dir_text) const {
  std::vector<ScratchProcess> found;
  for (const Marked& marked : marked_) {
    if (std::any_of(marked.marks.begin(), marked.marks.end(), [&](const std::string& mark) {
          return scratch_mark_matches(mark, dir_text);
        })) {
      found.push_back(marked.process);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<ScratchProcess> find_scratch_processes_in(const std::filesystem::path& proc_root,
                                                      std::string_view dir_text) {
  return ScratchMarks::read(proc_root).under(dir_text);
}

std::vector<ScratchProcess> find_scratch_processes(std::string_view dir_text) {
  return find_scratch_processes_in("/proc", dir_text);
}

namespace {

// The first `count` blank-separated fields after the command name's closing ")" (the state
// first); fewer when the text has fewer, none without a ")".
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

}  // namespace

std::optional<std::uint64_t> stat_cpu_micros(std::string_view stat_text, long ticks_per_second) {
  if (ticks_per_second < 1 || ticks_per_second > 1'000'000) return std::nullopt;
  const std::vector<std::string_view> tokens = stat_fields(stat_text, 14);
  if (tokens.size() < 14) return std::nullopt;
  const auto user = base::parse_plus_decimal_u64(tokens[11]);
  const auto system = base::parse_plus_decimal_u64(tokens[12]);
  if (!user || !system) return std::nullopt;
  const auto per_tick = static_cast<std::uint64_t>(1'000'000 / ticks_per_second);
  return base::saturating_mul(base::saturating_add(*user, *system), per_tick);
}

std::optional<pid_t> stat_process_group(std::string_view stat_text) {
  const std::vector<std::string_view> tokens = stat_fields(stat_text, 3);
  if (tokens.size() < 3) return std::nullopt;
  const auto group = parse_pid(tokens[2]);
  if (!group || *group < 1) return std::nullopt;
  return group;
}

std::optional<std::uint64_t> measure_scratch_cpu(const std::filesystem::path& dir) {
  const auto processes = find_scratch_processes(scratch_dir_text(dir));
  if (processes.empty()) return std::nullopt;
  const long rate = ::sysconf(_SC_CLK_TCK);
  std::uint64_t total = 0;
  for (const auto& process : processes) {
    auto stat =
        base::read_file_limited("/proc/" + std::to_string(process.pid) + "/stat", kMaxStatBytes);
    if (!stat) continue;
    if (auto micros = stat_cpu_micros(*stat, rate)) total = base::saturating_add(total, *micros);
  }
  return total;
}

namespace {

// A found process held for signalling: its pidfd is opened before the process is checked, so
// whatever the check proves holds for the process the pidfd refers to.
struct HeldProcess {
  ScratchProcess process;
  base::UniqueFd pidfd;
  bool by_id = false;  // the kernel has no pidfds: signal by id right after the check
};

HeldProcess hold(const ScratchProcess& process) {
  HeldProcess held{process, base::open_pidfd(process.pid)};
  held.by_id = !held.pidfd.valid() && errno == ENOSYS;
  return held;
}

// Whether the process behind the id is still the one found and runs as this program's user.
bool still_ours(const ScratchProcess& p, uid_t own_user) {
  return base::read_process_start_time(p.pid) == p.start_time &&
         base::process_user(p.pid) == own_user;
}

bool send_checked(const HeldProcess& held, uid_t own_user, int signal) {
  if (!still_ours(held.process, own_user)) return false;
  if (held.pidfd.valid()) return base::signal_through_pidfd(held.pidfd.get(), signal);
  return held.by_id && ::kill(held.process.pid, signal) == 0;
}

// The live processes of this program's user in the group led by `group`, the leader left out.
std::vector<ScratchProcess> find_group_members(pid_t group) {
  std::vector<ScratchProcess> found;
  const uid_t own_user = ::geteuid();
  for_each_process("/proc", [&](pid_t pid, const std::filesystem::path& entry) {
    if (pid == group) return;
    auto stat = base::read_file_limited(entry / "stat", kMaxStatBytes);
    if (!stat || stat_process_group(*stat) != group) return;
    // A zombie has ended already: there is nothing left of it for the kill to stop.
    const std::vector<std::string_view> fields = stat_fields(*stat, 1);
    if (fields.empty() || fields[0] == "Z" || fields[0] == "X") return;
    const auto start = base::parse_stat_start_time(*stat);
    if (start && base::process_user(pid) == own_user) found.push_back({pid, *start});
  });
  std::sort(found.begin(), found.end());
  return found;
}

// signal_scratch_processes, passing over the processes in `spared`.
std::uint64_t signal_marked_processes(const std::filesystem::path& dir,
                                      const std::vector<ScratchProcess>& spared) {
  auto processes = find_scratch_processes(scratch_dir_text(dir));
  const pid_t own_pid = std::max<pid_t>(::getpid(), 0);
  const ScratchProcess self{own_pid, base::read_process_start_time(own_pid).value_or(0)};
  std::erase_if(processes, [&](const ScratchProcess& process) {
    return process == self || std::binary_search(spared.begin(), spared.end(), process);
  });
  if (processes.empty()) return 0;

  const uid_t own_user = ::geteuid();
  std::vector<HeldProcess> held;
  held.reserve(processes.size());
  std::uint64_t terminated = 0;
  for (const auto& process : processes) {
    held.push_back(hold(process));
    if (send_checked(held.back(), own_user, SIGTERM)) ++terminated;
  }
  // sleep_for runs on the steady clock and resumes after an interrupted wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& entry : held) (void)send_checked(entry, own_user, SIGKILL);
  return terminated;
}

}  // namespace

std::uint64_t signal_scratch_processes(const std::filesystem::path& dir) {
  return signal_marked_processes(dir, {});
}

std::uint64_t stop_child_with_scratch(base::ChildProcess& child, const std::filesystem::path& dir) {
  // The group's members are listed before the kill: afterwards they are gone, and the marked
  // processes still found while they die are not counted twice.
  const std::vector<ScratchProcess> group = find_group_members(child.pid());
  child.kill_group(SIGKILL);
  (void)child.wait();
  return group.size() + signal_marked_processes(dir, group);
}

std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir) {
  auto processes = find_scratch_processes(scratch_dir_text(dir));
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

std::uint64_t kill_own_child_groups() {
  const pid_t own_pid = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> groups;
  for_each_process("/proc", [&](pid_t pid, const std::filesystem::path& entry) {
    auto stat = base::read_file_limited(entry / "stat", kMaxStatBytes);
    if (!stat) return;
    // The state, the parent, the process group and the session.
    const std::vector<std::string_view> fields = stat_fields(*stat, 4);
    if (fields.size() < 4 || parse_pid(fields[1]) != own_pid) return;
    const auto group = parse_pid(fields[2]);
    if (!group || *group < 1 || *group == own_group || parse_pid(fields[3]) == pid) return;
    groups.push_back(*group);
  });
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // A child not reaped keeps its group id from being handed to another group.
  for (const pid_t group : groups) (void)::kill(-group, SIGKILL);
  return groups.size();
}

}  // namespace tessaloom
