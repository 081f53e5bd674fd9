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

std::vector<DescribedProcess> describe_processes(const std::vector<ScratchProcess>& processes) {
  std::vector<DescribedProcess> described;
  described.reserve(processes.size());
  for (const auto& process : processes) {
    described.push_back({process, base::read_process_command(process.pid)});
  }
  return described;
}

std::string described_processes_text(const std::vector<DescribedProcess>& processes) {
  std::string text;
  for (const auto& process : processes) {
    if (!text.empty()) text += ", ";
    text += process.command.empty() ? std::to_string(process.process.pid)
                                    : fmt::format("{} ({})", process.process.pid, process.command);
  }
  return text;
}

namespace {

// The marked processes under `dir` other than the caller and those in `spared`.
std::vector<ScratchProcess> marked_others(const std::filesystem::path& dir,
                                          const std::vector<ScratchProcess>& spared) {
  auto processes = find_scratch_processes(scratch_dir_text(dir));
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
  out.found = describe_processes(processes);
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
  out.found = describe_processes(processes);
  out.hit = base::kill_processes_and_groups(processes);
  return out;
}

std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir) {
  return kill_scratch_processes_at_once(dir).hit;
}

}  // namespace tessaloom
