// Processes started under a run directory are marked with it, so that the run (or `cancel
// --kill`) can find and signal what its members left running.
#include "app/scratch/scratch_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/num/saturating.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {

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

namespace {

// The tool groups recorded at or below `dir`: its own record, and those of the member directories
// of a run directory.
std::vector<base::FoundProcess> recorded_tool_groups(const std::filesystem::path& dir) {
  std::vector<base::FoundProcess> groups;
  const auto read_one = [&](const std::filesystem::path& member_dir) {
    const auto text = base::read_file_limited(member_dir / kToolGroupFileName, 64);
    if (!text) return;
    const std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    const std::size_t dot = line.find('.');
    if (dot == std::string_view::npos) return;
    const auto pid = base::parse_pid(line.substr(0, dot));
    const auto start = base::parse_plus_decimal_u64(line.substr(dot + 1));
    if (pid && *pid > 0 && start) groups.push_back({*pid, *start});
  };
  read_one(dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "members", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) read_one(it->path());
  return groups;
}

}  // namespace

base::FsResult<void> record_tool_group(const std::filesystem::path& member_dir,
                                       const base::FoundProcess& leader) {
  return base::write_file_atomic(member_dir / kToolGroupFileName,
                                 fmt::format("{}.{}\n", leader.pid, leader.start_time));
}

base::TurnOwnership scratch_ownership(const std::filesystem::path& dir) {
  base::TurnOwnership owner;
  owner.variable = std::string(kScratchDirVar);
  owner.scope = scratch_dir_text(dir);
  owner.tool_groups = recorded_tool_groups(dir);
  owner.groups_of_marked_leaders = true;
  return owner;
}

ScratchMarks ScratchMarks::read(const std::filesystem::path& proc_root) {
  return ScratchMarks(base::ProcessMarks::read(kScratchDirVar, proc_root),
                      base::ProcessGroups::read(proc_root));
}

std::vector<ScratchProcess> ScratchMarks::under(std::string_view dir_text) const {
  base::TurnOwnership owner;
  owner.variable = std::string(kScratchDirVar);
  owner.scope = std::string(dir_text);
  // What stays in a member's recorded tool group is the run's whatever it cleared, for a sweep
  // as for the run's end and `cancel --kill`.
  owner.tool_groups = recorded_tool_groups(std::filesystem::path(std::string(dir_text)));
  owner.groups_of_marked_leaders = true;
  return base::owned_processes(marks_, groups_, owner).all();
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
  const auto group = base::parse_pid(tokens[2]);
  if (!group || *group < 1) return std::nullopt;
  return group;
}

std::optional<std::uint64_t> measure_scratch_cpu(const std::filesystem::path& dir) {
  const auto processes = find_scratch_processes(scratch_dir_text(dir));
  if (processes.empty()) return std::nullopt;
  const long rate = ::sysconf(_SC_CLK_TCK);
  std::uint64_t total = 0;
  for (const auto& process : processes) {
    const auto stat = base::read_stat_text(process.pid);
    if (!stat) continue;
    if (auto micros = stat_cpu_micros(*stat, rate)) total = base::saturating_add(total, *micros);
  }
  return total;
}

namespace {

// The processes of `dir` by the rule of what a turn owns, other than the caller and those in
// `spared`.
std::vector<ScratchProcess> marked_others(const std::filesystem::path& dir,
                                          const std::vector<ScratchProcess>& spared) {
  auto processes = base::find_owned_processes(scratch_ownership(dir)).all();
  const ScratchProcess self = base::this_process();
  std::erase_if(processes, [&](const ScratchProcess& process) {
    return process == self || std::binary_search(spared.begin(), spared.end(), process);
  });
  return processes;
}

EndedScratch end_processes_described(std::vector<ScratchProcess> processes,
                                     std::chrono::milliseconds grace) {
  EndedScratch out;
  if (processes.empty()) return out;
  // Described before anything is sent: a process that has ended has no command left to read.
  out.found = base::name_processes(processes);
  out.ended = base::end_processes(processes, grace);
  return out;
}

}  // namespace

EndedScratch end_scratch_processes(const std::filesystem::path& dir,
                                   std::chrono::milliseconds grace) {
  return end_processes_described(marked_others(dir, {}), grace);
}

std::uint64_t signal_scratch_processes(const std::filesystem::path& dir) {
  const auto processes = marked_others(dir, {});
  if (processes.empty()) return 0;
  return base::end_processes(processes, kCondemnGrace).asked;
}

std::uint64_t stop_child_with_scratch(base::ChildProcess& child, const std::filesystem::path& dir) {
  // The group's members are listed before the kill: afterwards they are gone, and the marked
  // processes still found while they die are not counted twice.
  const std::vector<ScratchProcess> group = base::find_group_members(child.pid());
  child.kill_group(SIGKILL);
  (void)child.wait();
  const auto others = marked_others(dir, group);
  const std::uint64_t asked = others.empty() ? 0 : base::end_processes(others, kCondemnGrace).asked;
  return group.size() + asked;
}

KilledScratch kill_scratch_processes_at_once(const std::filesystem::path& dir) {
  KilledScratch out;
  const auto processes = marked_others(dir, {});
  if (processes.empty()) return out;
  out.found = base::name_processes(processes);
  out.hit = base::kill_processes_and_groups(processes);
  return out;
}

std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir) {
  return kill_scratch_processes_at_once(dir).hit;
}

}  // namespace tessaloom
