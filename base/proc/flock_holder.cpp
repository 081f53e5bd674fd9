// The holder of a flock: /proc/locks first, as the kernel names the process that took it, then
// the descriptors of this user's processes, for a lock handed down to a child.
#include "base/proc/flock_holder.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "base/fs/file_read.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/proc/marked_processes.hpp"
#include "base/proc/process_info.hpp"

namespace base {
namespace {

// /proc/locks holds a line per lock in the system; far below this.
constexpr std::size_t kMaxLocksBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxFdinfoBytes = 64 * 1024;
constexpr std::size_t kMaxHolderDescriptors = 16384;

std::vector<std::string_view> lock_line_words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

template <typename Number>
std::optional<Number> parse_lock_number(std::string_view text, int radix) {
  Number value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, radix);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Whether "MAJOR:MINOR:INODE" (hex, hex, decimal) names the inode.
bool names_inode(std::string_view text, const InodeId& file) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  const auto major_part = parse_lock_number<unsigned>(text.substr(0, first), 16);
  const auto minor_part =
      parse_lock_number<unsigned>(text.substr(first + 1, second - first - 1), 16);
  const auto inode = parse_lock_number<std::uint64_t>(text.substr(second + 1), 10);
  if (!major_part || !minor_part || !inode) return false;
  const auto device = static_cast<dev_t>(file.device);
  return *major_part == major(device) && *minor_part == minor(device) && *inode == file.inode;
}

// A process of this user holding a descriptor on the inode through which it holds a flock.
std::optional<pid_t> holder_by_descriptors(const InodeId& file,
                                           const std::filesystem::path& proc_root) {
  const uid_t own_user = ::geteuid();
  for (const pid_t pid : list_process_ids(proc_root)) {
    const std::filesystem::path entry = proc_root / std::to_string(pid);
    struct stat owner {};
    if (::stat(entry.c_str(), &owner) != 0 || owner.st_uid != own_user) continue;
    UniqueDir listing(::opendir((entry / "fd").c_str()));
    if (!listing) continue;
    const int dir_fd = ::dirfd(listing.get());
    std::size_t looked = 0;
    while (const dirent* item = ::readdir(listing.get())) {
      if (item->d_name[0] == '.') continue;
      if (++looked > kMaxHolderDescriptors) break;
      struct stat st {};
      if (::fstatat(dir_fd, item->d_name, &st, 0) != 0) continue;
      if (InodeId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
          file) {
        continue;
      }
      auto info = read_file_limited(entry / "fdinfo" / item->d_name, kMaxFdinfoBytes);
      if (info && info->find("FLOCK") != std::string::npos) return pid;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> flock_holder_in_line(std::string_view line, const InodeId& file) {
  const std::vector<std::string_view> fields = lock_line_words(line);
  // "N:", "FLOCK", "ADVISORY", "WRITE", pid, "MAJ:MIN:INO", start, end.
  if (fields.size() < 6 || fields[1] != "FLOCK") return std::nullopt;
  if (!names_inode(fields[5], file)) return std::nullopt;
  const auto pid = parse_lock_number<pid_t>(fields[4], 10);
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

std::optional<pid_t> find_flock_holder(const InodeId& file,
                                       const std::filesystem::path& proc_root) {
  if (auto locks = read_file_limited(proc_root / "locks", kMaxLocksBytes)) {
    std::string_view rest(*locks);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      const auto pid = flock_holder_in_line(line, file);
      // A fake root's processes are not this system's to ask about.
      if (pid && (proc_root != "/proc" || process_alive(*pid))) return pid;
    }
  }
  return holder_by_descriptors(file, proc_root);
}

}  // namespace base
