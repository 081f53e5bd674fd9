// Proof that the owner of a run or scratch directory is gone: its owner.lock is free and the
// process it records no longer runs. A sweep removes directories on this proof alone, so every
// doubt about the file itself keeps the directory.
#include "app/scratch/scratch_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/process_info.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

// An owner record is two short numbers; anything longer is not one.
constexpr std::size_t kMaxOwnerRecordBytes = 4096;

constexpr int kOpenLockFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

OwnerCheck retained(std::string reason) {
  return OwnerCheck{std::move(reason)};
}

std::string no_readable_owner(std::string_view dir_text) {
  return fmt::format("{} has no readable {}", dir_text, kOwnerLockName);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (true) {
    const std::size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::size_t end = text.find_first_of(kSpace);
    tokens.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return tokens;
}

// The verdict on an owner.lock that has been opened (or failed to open).
HeldOwnerCheck judge_lock_file(int raw_fd, std::string_view dir_text) {
  if (raw_fd < 0) return {retained(no_readable_owner(dir_text)), {}};
  base::UniqueFd fd(raw_fd);
  struct stat st {};
  // A FIFO or device in its place is no owner record, and reading it could block or never end.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {retained(no_readable_owner(dir_text)), {}};
  }
  auto lock = base::FileLock::try_lock(std::move(fd));
  if (!lock) return {retained(fmt::format("{} is still locked by its owner", dir_text)), {}};

  auto text = base::read_to_end(lock->fd(), kMaxOwnerRecordBytes);
  if (!text) return {OwnerCheck{}, std::move(*lock)};
  const auto tokens = split_white_space(*text);
  if (tokens.size() != 2) return {OwnerCheck{}, std::move(*lock)};
  const auto pid_number = base::parse_plus_decimal_u64(tokens[0]);
  const auto pid = pid_number && *pid_number <= std::numeric_limits<std::int32_t>::max()
                       ? std::optional<std::int32_t>(static_cast<std::int32_t>(*pid_number))
                       : std::nullopt;
  const auto start_time = base::parse_plus_decimal_u64(tokens[1]);
  if (!pid || *pid < 1 || !start_time) return {OwnerCheck{}, std::move(*lock)};
  if (base::read_process_start_time(*pid) == *start_time) {
    return {retained(fmt::format("{} records pid {} which is still that process", dir_text, *pid)),
            {}};
  }
  return {OwnerCheck{}, std::move(*lock)};
}

}  // namespace

OwnerCheck check_scratch_owner(const std::filesystem::path& dir) {
  const std::string dir_text = base::path_text(dir);
  if (!base::check_path_has_no_nul(dir)) return retained(no_readable_owner(dir_text));
  const int raw = ::open((dir / kOwnerLockName).c_str(), kOpenLockFlags);
  return judge_lock_file(raw, dir_text).check;  // the lock is released here
}

OwnerCheck check_scratch_owner_at(int dir_fd, std::string_view dir_text) {
  return check_scratch_owner_held_at(dir_fd, dir_text).check;
}

HeldOwnerCheck check_scratch_owner_held_at(int dir_fd, std::string_view dir_text) {
  return judge_lock_file(::openat(dir_fd, kOwnerLockName, kOpenLockFlags), dir_text);
}

}  // namespace tessaloom
