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
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

constexpr std::size_t kMaxStatBytes = 64 * 1024;

std::optional<pid_t> parse_pid(std::string_view name) {
  int32_t value = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, value);
  if (ec != std::errc() || ptr != end || name.empty()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::string scratch_dir_text(const std::filesystem::path& dir) {
  return base::path_text(dir);
}

bool scratch_mark_matches(std::string_view mark, std::string_view dir_text) {
  return base::mark_within(mark, dir_text);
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
  return ScratchMarks(base::ProcessMarks::read(kScratchDirVar, proc_root));
}

std::vector<ScratchProcess> ScratchMarks::under(std::string_view dir_text) const {
  return marks_.within(dir_text);
}

std::vector<ScratchProcess> find_scratch_processes_in(const std::filesystem::path& proc_root,
                                                      std::string_view dir_text) {
  return ScratchMarks::read(proc_root).under(dir_text);
}

std::vector<ScratchProcess> find_scratch_processes(std::string_view dir_text) {
  return find_scratch_processes_in("/proc", dir_text);
}

std::optional<std::uint64_t> stat_cpu_micros(std::string_view stat_text, long ticks_per_second) {
  if (ticks_per_second < 1 || ticks_per_second > 1'000'000) return std::nullopt;
  const std::vector<std::string_view> tokens = base::stat_fields(stat_text, 14);
  if (tokens.size() < 14) return std::nullopt;
  const auto user = base::parse_plus_decimal_u64(tokens[11]);
  const auto system = base::parse_plus_decimal_u64(tokens[12]);
  if (!user || !system) return std::nullopt;
  const auto per_tick = static_cast<std::uint64_t>(1'000'000 / ticks_per_second);
  return base::saturating_mul(base::saturating_add(*user, *system), per_tick);
}

std::optional<pid_t> stat_process_group(std::string_view stat_text) {
  const std::vector<std::string_view> tokens = base::stat_fields(stat_text, 3);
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

// signal_scratch_processes, passing over the processes in `spared`.
std::uint64_t signal_marked_processes(const std::filesystem::path& dir,
                                      const std::vector<ScratchProcess>& spared) {
  auto processes = find_scratch_processes(scratch_dir_text(dir));
  std::erase_if(processes, [&](const ScratchProcess& process) {
    return std::binary_search(spared.begin(), spared.end(), process);
  });
  if (processes.empty()) return 0;
  return base::end_processes(processes, std::chrono::milliseconds(200)).asked;
}

}  // namespace

std::uint64_t signal_scratch_processes(const std::filesystem::path& dir) {
  return signal_marked_processes(dir, {});
}

std::uint64_t stop_child_with_scratch(base::ChildProcess& child, const std::filesystem::path& dir) {
  // The group's members are listed before the kill: afterwards they are gone, and the marked
  // processes still found while they die are not counted twice.
  const std::vector<ScratchProcess> group = base::find_group_members(child.pid());
  child.kill_group(SIGKILL);
  (void)child.wait();
  return group.size() + signal_marked_processes(dir, group);
}

std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir) {
  return base::kill_processes_and_groups(find_scratch_processes(scratch_dir_text(dir)));
}

std::uint64_t kill_own_child_groups() {
  const pid_t own_pid = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> groups;
  for (const pid_t pid : base::list_process_ids()) {
    auto stat = base::read_file_limited("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
    if (!stat) continue;
    // The state, the parent, the process group and the session.
    const std::vector<std::string_view> fields = base::stat_fields(*stat, 4);
    if (fields.size() < 4 || parse_pid(fields[1]) != own_pid) continue;
    const auto group = parse_pid(fields[2]);
    if (!group || *group < 1 || *group == own_group || parse_pid(fields[3]) == pid) continue;
    groups.push_back(*group);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // A child not reaped keeps its group id from being handed to another group.
  for (const pid_t group : groups) (void)::kill(-group, SIGKILL);
  return groups.size();
}

}  // namespace tessaloom
