// Facts about other processes read from /proc: whether one is alive, and its start time, which
// tells a reused process id from the original.
#include "base/proc/process_info.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/ascii.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<uint64_t> parse_stat_start_time(std::string_view stat_text) {
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  int index = 0;
  std::size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && is_space(rest[pos])) ++pos;
    if (pos >= rest.size()) break;
    const std::size_t start = pos;
    while (pos < rest.size() && !is_space(rest[pos])) ++pos;
    if (++index == 20) return parse_plus_decimal_u64(rest.substr(start, pos - start));
  }
  return std::nullopt;
}

std::optional<uint64_t> read_process_start_time(pid_t pid) {
  // The stat file is small; the limit only guards against something odd in its place.
  auto text = read_file_limited(fmt::format("/proc/{}/stat", pid), 1 << 16);
  if (!text) return std::nullopt;
  return parse_stat_start_time(*text);
}

std::optional<ProcessStat> parse_process_stat(std::string_view stat_text) {
  const auto start_time = parse_stat_start_time(stat_text);
  if (!start_time) return std::nullopt;
  std::string_view rest = stat_text.substr(stat_text.rfind(')') + 1);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return ProcessStat{rest.front(), *start_time};
}

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto text = read_file_limited(fmt::format("/proc/{}/stat", pid), 1 << 16);
  if (!text) return std::nullopt;
  return parse_process_stat(*text);
}

bool process_alive(pid_t pid) {
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pid < 1) {
    errno = ESRCH;
    return UniqueFd();
  }
  // pidfds are close-on-exec from the start.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return UniqueFd();
#endif
}

bool signal_through_pidfd(int pidfd, int signal) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  errno = ENOSYS;
  return false;
#endif
}

std::optional<pid_t> parse_process_id(std::string_view text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty() || !is_ascii_digit(text.front())) return std::nullopt;
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return static_cast<pid_t>(value);
}

namespace {

// The first `max_bytes` of a /proc file, however long it is.
std::optional<std::string> read_proc_head(const std::string& path, std::size_t max_bytes) {
  const int raw = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (raw < 0) return std::nullopt;
  const UniqueFd fd(raw);
  std::string text(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    const ssize_t n =
        retry_on_eintr([&] { return ::read(fd.get(), text.data() + got, max_bytes - got); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

std::optional<std::string> read_process_command(pid_t pid) {
  constexpr std::size_t kMaxCommandBytes = 4096;
  constexpr std::size_t kMaxShownChars = 160;
  if (pid < 1) return std::nullopt;
  auto line = read_proc_head(fmt::format("/proc/{}/cmdline", pid), kMaxCommandBytes);
  if (!line) return std::nullopt;
  while (!line->empty() && line->back() == '\0') line->pop_back();
  if (line->empty()) {
    auto name = read_proc_head(fmt::format("/proc/{}/comm", pid), 64);
    if (!name) return std::nullopt;
    while (!name->empty() && (name->back() == '\n' || name->back() == '\0')) name->pop_back();
    *line = "[" + *name + "]";
  }
  std::replace(line->begin(), line->end(), '\0', ' ');
  std::string shown = visible_controls(*line, VisibleLines::folded);
  const std::string_view head = utf8_first_chars(shown, kMaxShownChars);
  if (head.size() == shown.size()) return shown;
  return std::string(head) + "\u2026";
}

std::optional<uid_t> process_user(pid_t pid) {
  if (pid < 1) return std::nullopt;
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace base
