// Facts about other processes read from /proc: whether one is alive, and its start time, which
// tells a reused process id from the original.
#include "base/proc/process_info.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/fs/file_read.hpp"
#include "base/text/ascii.hpp"

namespace base {

namespace {

// Reads facts about processes from a proc tree and sends signals through pidfds. The readers for a
// single process pass the text of a stat or status file through strict parsing, so a missing file
// or a malformed field gives an empty optional rather than a guess. Start times and boot_ticks_now
// share one unit and can be compared. The boot id and pid namespace under "/proc" are kept in
// function statics after the first call, while another proc root is read on each call.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<uint64_t> parse_stat_start_time(std::string_view stat_text) {
  // The last ")" is taken because the command name may hold one itself: in "7 (a) b) S 1 ..." the
  // cut falls after "b)", so "S" is counted as the first field.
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
  // The search cannot fail here: a start time was parsed, which already needed a ")" and twenty
  // fields after it.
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

std::optional<uint64_t> boot_ticks_now() {
  struct timespec now {};
  const long rate = ::sysconf(_SC_CLK_TCK);
  if (rate < 1 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
  const auto ticks = static_cast<uint64_t>(rate);
  // Whole seconds and the fraction are converted apart, and the fraction rounds down. At 100 ticks
  // a second one tick is 10,000,000 ns, so 12 s and 259,000,000 ns give 1200 + 25 = 1225. Rounding
  // up instead could put the result above the start time of a process started just afterwards.
  return static_cast<uint64_t>(now.tv_sec) * ticks +
         static_cast<uint64_t>(now.tv_nsec) / (1'000'000'000ULL / ticks);
}

bool is_boot_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         text.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

namespace {

std::optional<std::string> boot_id_in(const std::filesystem::path& file) {
  // A regular file only: the proc file is one, and anything else in its place never blocks.
  auto text = read_regular_file_limited(file, 128);
  if (!text) return std::nullopt;
  std::string_view id = *text;
  // Only one newline is dropped; a second one, or any other blank, makes is_boot_id refuse the
  // text.
  if (id.ends_with('\n')) id.remove_suffix(1);
  if (!is_boot_id(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

std::optional<std::string> this_boot_id() {
  // The first result is kept even when it is empty, so a failed read is not tried again.
  static const std::optional<std::string> id = boot_id_in("/proc/sys/kernel/random/boot_id");
  return id;
}

std::optional<std::string> read_boot_id(const std::filesystem::path& proc_root) {
  // Paths are compared as spelled: "/proc/" is not equal to "/proc" and takes the uncached read
  // below.
  if (proc_root == "/proc") return this_boot_id();
  return boot_id_in(proc_root / "sys/kernel/random/boot_id");
}

namespace {

std::optional<std::uint64_t> pid_namespace_of(const std::filesystem::path& link) {
  char text[64];
  const ssize_t got = ::readlink(link.c_str(), text, sizeof text);
  // readlink cuts a long target silently and adds no terminating NUL, so a completely filled
  // buffer is treated as cut off.
  if (got <= 0 || static_cast<std::size_t>(got) >= sizeof text) return std::nullopt;
  std::string_view name(text, static_cast<std::size_t>(got));
  if (!name.starts_with("pid:[") || !name.ends_with(']')) return std::nullopt;
  // Drops the five characters of "pid:[" and the final "]": "pid:[4026531836]" has 16 characters,
  // so 10 digits are kept from position 5.
  name = name.substr(5, name.size() - 6);
  // Nineteen digits always fit in 64 bits. The digit check also refuses a leading "+", which the
  // parser below would accept.
  if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != name.npos) {
    return std::nullopt;
  }
  return parse_plus_decimal_u64(name);
}

}  // namespace

std::optional<std::uint64_t> this_pid_namespace() {
  static const std::optional<std::uint64_t> ns = pid_namespace_of("/proc/self/ns/pid");
  return ns;
}

std::optional<std::uint64_t> read_pid_namespace(const std::filesystem::path& proc_root) {
  if (proc_root == "/proc") return this_pid_namespace();
  return pid_namespace_of(proc_root / "self/ns/pid");
}

bool process_alive(pid_t pid) {
  // To kill, 0 and negative ids mean process groups or every process, so they must not reach it.
  if (pid < 1) return false;
  // Signal 0 delivers nothing and only checks the target; EPERM still proves that the process
  // exists.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (pid < 1) {
    // Sets the errno of a process that is gone, so callers handle an impossible id the same way.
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

bool queue_through_pidfd(int pidfd, int signal, int value) {
#ifdef SYS_pidfd_send_signal
  // The caller fills in the details itself, as sigqueue does; the kernel refuses the call when
  // si_signo differs from the signal sent.
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = value;
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, &info, 0) == 0;
#else
  (void)pidfd;
  (void)signal;
  (void)value;
  errno = ENOSYS;
  return false;
#endif
}

std::optional<bool> process_catches_signal(pid_t pid, int signal) {
  // The range also keeps the shift at the end between 0 and 63.
  if (pid < 1 || signal < 1 || signal > 64) return std::nullopt;
  // A status file is a few kilobytes; the bound only keeps a strange one from being read whole.
  constexpr std::size_t kStatusBytes = 64 * 1024;
  const auto status = read_file_limited(fmt::format("/proc/{}/status", pid), kStatusBytes);
  if (!status) return std::nullopt;
  // The leading newline ties the match to the start of a line.
  constexpr std::string_view kField = "\nSigCgt:";
  const std::size_t at = status->find(kField);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + kField.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::string_view digits = rest.substr(0, rest.find('\n'));
  // Sixteen hex digits fill the 64-bit mask; more would push the high bits out.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t mask = 0;
  for (const char c : digits) {
    const int value = hex_digit_value(c);
    if (value < 0) return std::nullopt;
    mask = (mask << 4) | static_cast<std::uint64_t>(value);
  }
  // Signal n is bit n - 1: for SIGTERM (15) the mask "0000000000004000" shifted right by 14 leaves
  // 1, so the signal is caught.
  return (mask >> (signal - 1) & 1) != 0;
}

std::optional<uid_t> process_user(pid_t pid) {
  if (pid < 1) return std::nullopt;
  struct stat st {};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace base
