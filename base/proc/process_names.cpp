// Naming processes to a user in the one form every line uses.
#include "base/proc/process_names.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/proc/process_table.hpp"

namespace base {

// Turns found processes into text for a user and sorts them by how their ending went. Names are
// looked up by pid while the processes still run, then carried along as plain data, with "?" where
// no command could be read. The kill path therefore has to name first, signal second and sort
// last.
std::string process_command_text(pid_t pid) {
  std::string command = read_process_command(pid);
  return command.empty() ? "?" : command;
}

std::vector<NamedProcess> name_processes(const std::vector<FoundProcess>& processes) {
  std::vector<NamedProcess> named;
  named.reserve(processes.size());
  for (const FoundProcess& process : processes) {
    named.push_back(NamedProcess{process.pid, process_command_text(process.pid)});
  }
  return named;
}

std::string named_processes_text(const std::vector<NamedProcess>& processes) {
  std::vector<std::string> named;
  named.reserve(processes.size());
  // Gives text such as "12 (`sleep 5`), 13 (`?`)"; an empty list gives an empty text.
  for (const NamedProcess& p : processes) named.push_back(fmt::format("{} (`{}`)", p.pid, p.command));
  return fmt::format("{}", fmt::join(named, ", "));
}

std::string processes_count_text(std::size_t count) {
  return fmt::format("{} process{}", count, count == 1 ? "" : "es");
}

EndingOfNamed sort_by_ending(std::vector<NamedProcess> named, const EndedProcesses& ending) {
  EndingOfNamed sorted;
  for (NamedProcess& entry : named) {
    // Matched by pid alone; whatever is not listed as resisting counts as ended, and both lists
    // keep the order of the input.
    const bool resisted = std::find(ending.resisted.begin(), ending.resisted.end(), entry.pid) !=
                          ending.resisted.end();
    (resisted ? sorted.still_running : sorted.ended).push_back(std::move(entry));
  }
  return sorted;
}

EndingOfNamed kill_named_at_once(const std::vector<FoundProcess>& processes) {
  if (processes.empty()) return {};
  // Must come before the kill: an ended process has no command line left to read.
  std::vector<NamedProcess> named = name_processes(processes);
  (void)kill_processes_and_groups(processes);
  // Asked once more, as any list is ended, so that what SIGKILL could not end is told apart.
  return sort_by_ending(std::move(named), end_processes(processes, std::chrono::milliseconds(0)));
}

}  // namespace base
