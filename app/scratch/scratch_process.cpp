// Processes started under a run directory are marked with it, so that the run (or `cancel
// --kill`) can find and signal what its members left running.
#include "app/scratch/scratch_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/num/saturating.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"
#include "base/proc/process_table.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"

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

// A record is one short line (at most 175 bytes with every number, both marks, the boot id and
// the pid namespace at their widest); anything longer is not one.
constexpr std::size_t kMaxToolGroupBytes = 192;

// A record that is no record is said once per file and process: the liveness measure reads the
// records on every look.
void say_no_record(const std::filesystem::path& file, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::string path = base::path_text(file);
  {
    const std::lock_guard lock(mutex);
    if (!said.insert(path).second) return;
  }
  (void)base::write_all(
      STDERR_FILENO,
      fmt::format("tessaloom: {} is no record of a tool's process group ({}); what stays in that "
                  "group is found only by the run's mark\n",
                  base::visible_controls(path), why));
}

// The tool groups recorded at or below `dir`: its own record, and those of the member directories
// of a run directory. Another party may have put anything in a record's place: only a regular file
// is read, never waited on.
std::vector<base::RecordedGroup> recorded_tool_groups(const std::filesystem::path& dir) {
  std::vector<base::RecordedGroup> groups;
  const auto read_one = [&](const std::filesystem::path& member_dir) {
    const std::filesystem::path file = member_dir / kToolGroupFileName;
    const auto text = base::read_regular_file_limited(file, kMaxToolGroupBytes);
    if (!text) {
      if (text.error().os_error != ENOENT) say_no_record(file, text.error().text);
      return;
    }
    const std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    if (auto group = base::parse_recorded_group(line)) {
      groups.push_back(*group);
    } else {
      say_no_record(file, "it holds no process group");
    }
  };
  read_one(dir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir / "members", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) read_one(it->path());
  return groups;
}

}  // namespace

base::FsResult<void> record_tool_group(const std::filesystem::path& member_dir,
                                       const base::RecordedGroup& group) {
  return base::write_file_atomic(member_dir / kToolGroupFileName,
                                 base::recorded_group_text(group) + "\n");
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

base::OwnedProcesses ScratchMarks::owned_under(std::string_view dir_text) const {
  // What stays in a member's recorded tool group is the run's whatever it cleared, for a sweep
  // as for the run's end and `cancel --kill`.
  return base::owned_processes(marks_, groups_,
                               scratch_ownership(std::filesystem::path(std::string(dir_text))));
}

std::vector<ScratchProcess> ScratchMarks::under(std::string_view dir_text) const {
  return owned_under(dir_text).all();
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
// `spared`; what a recorded group could not be proven of goes to `undecided` when asked for.
std::vector<ScratchProcess> marked_others(const std::filesystem::path& dir,
                                          const std::vector<ScratchProcess>& spared,
                                          std::vector<ScratchProcess>* undecided = nullptr) {
  base::OwnedProcesses owned = base::find_owned_processes(scratch_ownership(dir));
  auto processes = owned.all();
  const ScratchProcess self = base::this_process();
  std::erase_if(processes, [&](const ScratchProcess& process) {
    return process == self || std::binary_search(spared.begin(), spared.end(), process);
  });
  if (undecided != nullptr) *undecided = std::move(owned.undecided);
  return processes;
}

}  // namespace

EndedScratch end_scratch_processes(const std::filesystem::path& dir,
                                   std::chrono::milliseconds grace) {
  EndedScratch out;
  std::vector<ScratchProcess> undecided;
  const std::vector<ScratchProcess> processes = marked_others(dir, {}, &undecided);
  out.kept = base::name_processes(undecided);
  if (processes.empty()) return out;
  // Described before anything is sent: a process that has ended has no command left to read.
  out.found = base::name_processes(processes);
  out.ended = base::end_processes(processes, grace);
  // What one of them started as it was ended (a trap on SIGTERM that forks, and may detach)
  // carries the run's mark too: killed at once, and counted and named with the rest.
  const base::EndingOfNamed late =
      base::kill_named_at_once(base::found_since(marked_others(dir, {}), processes));
  out.ended.asked += late.ended.size() + late.still_running.size();
  for (const base::NamedProcess& process : late.still_running) {
    out.ended.resisted.push_back(process.pid);
  }
  out.found.insert(out.found.end(), late.ended.begin(), late.ended.end());
  out.found.insert(out.found.end(), late.still_running.begin(), late.still_running.end());
  return out;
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
  std::vector<ScratchProcess> undecided;
  const auto processes = marked_others(dir, {}, &undecided);
  out.kept = base::name_processes(undecided);
  if (processes.empty()) return out;
  out.found = base::name_processes(processes);
  out.hit = base::kill_processes_and_groups(processes);
  return out;
}

std::uint64_t kill_scratch_process_groups(const std::filesystem::path& dir) {
  // Nothing is described: this is the last thing a process does before it ends at once, and
  // reading each command line of a loaded machine's processes only holds the kill up.
  const auto processes = marked_others(dir, {});
  return processes.empty() ? 0 : base::kill_processes_and_groups(processes);
}

}  // namespace tessaloom
