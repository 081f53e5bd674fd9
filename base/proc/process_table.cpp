// The process table read by id from /proc, and the one ending that needs no list of processes:
// the groups of this process's own children.
#include "base/proc/process_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/text/quote.hpp"

namespace base {

std::optional<pid_t> parse_pid(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::optional<std::string> read_stat_text(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto text = read_file_limited(fmt::format("/proc/{}/stat", pid), kMaxStatBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<StatLinks> parse_stat_links(std::string_view stat_text) {
  const std::vector<std::string_view> fields = stat_fields(stat_text, 4);
  if (fields.size() < 4 || fields[0].size() != 1) return std::nullopt;
  const auto parent = parse_pid(fields[1]);
  const auto group = parse_pid(fields[2]);
  const auto session = parse_pid(fields[3]);
  if (!parent || !group || !session) return std::nullopt;
  return StatLinks{fields[0].front(), *parent, *group, *session};
}

std::optional<bool> parse_stat_forked_without_exec(std::string_view stat_text) {
  // The kernel's per-task flag, stable since Linux 2.6.
  constexpr std::uint64_t kForkedNoExec = 0x40;
  const std::vector<std::string_view> fields = stat_fields(stat_text, 7);
  if (fields.size() < 7) return std::nullopt;
  std::uint64_t flags = 0;
  const std::string_view text = fields[6];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), flags);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return (flags & kForkedNoExec) != 0;
}

std::string read_process_command(pid_t pid, std::size_t max_bytes) {
  if (pid < 1) return {};
  std::string bytes;
  // Read by hand: a command line longer than the bound is cut, not refused.
  const UniqueFd fd(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    // Room for the bound, the last argument's terminator and one byte more: a full buffer
    // means the command goes on past the bound.
    bytes.resize(max_bytes + 2);
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          retry_on_eintr([&] { return ::read(fd.get(), &bytes[got], bytes.size() - got); });
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  const bool filled = bytes.size() == max_bytes + 2;
  while (!filled && !bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  if (bytes.empty()) {
    // No arguments: the name the stat line gives, as ps shows such a process.
    const auto stat = read_stat_text(pid);
    if (!stat) return {};
    const std::size_t open = stat->find('(');
    const std::size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return {};
    // The name is the program's own choice as much as its arguments are.
    return "[" + visible_controls(stat->substr(open + 1, close - open - 1), VisibleLines::folded) +
           "]";
  }
  const bool cut = bytes.size() > max_bytes;
  if (cut) bytes.resize(max_bytes);
  std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  // An agent chooses its processes' command lines: they are shown, never obeyed by the terminal.
  std::string shown = visible_controls(bytes, VisibleLines::folded);
  if (cut) shown += "...";
  return shown;
}

std::uint64_t kill_own_child_groups() {
  const pid_t own_pid = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> groups;
  for (const pid_t pid : list_process_ids()) {
    const auto stat = read_stat_text(pid);
    if (!stat) continue;
    const auto links = parse_stat_links(*stat);
    if (!links || links->parent != own_pid) continue;
    if (links->group < 1 || links->group == own_group || links->session == pid) continue;
    groups.push_back(links->group);
  }
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // A child not reaped keeps its group id from being handed to another group.
  for (const pid_t group : groups) (void)::kill(-group, SIGKILL);
  return groups.size();
}

}  // namespace base
