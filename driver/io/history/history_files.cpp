// The history store's files: private directories, append descriptors and whole-line writes.
#include "driver/io/history/history_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/line_append.hpp"
#include "driver/domain/time/utc_instant.hpp"

namespace bridlewick {

base::FsResult<void> create_private_dirs(const std::filesystem::path& dir) {
  return base::create_dirs_with_mode(dir, kPrivateDirMode);
}

base::FsResult<base::UniqueFd> open_history_append(const std::filesystem::path& path) {
  BASE_TRY_VOID(base::check_path_has_no_nul(path));
  // Exclusive creation first, so that only a file this call made gets its mode set.
  int raw = base::retry_on_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  });
  if (raw >= 0) {
    base::UniqueFd fd(raw);
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
      return std::unexpected(base::FsError::from_errno(errno));
    }
    return fd;
  }
  if (errno != EEXIST) return std::unexpected(base::FsError::from_errno(errno));
  raw = base::retry_on_eintr([&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC); });
  if (raw < 0) return std::unexpected(base::FsError::from_errno(errno));
  return base::UniqueFd(raw);
}

base::FsResult<LineWritten> write_history_line(int fd, const HistoryLine& line) {
  const std::string text = serialize_history_line(line);
  BASE_TRY_VOID(base::append_line_to_fd(fd, text));
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0) return std::unexpected(base::FsError::from_errno(errno));
  const auto length = static_cast<std::uint64_t>(text.size());
  const auto position = static_cast<std::uint64_t>(end);
  return LineWritten{length, position >= length ? position - length : 0};
}

base::FsResult<void> append_private_line(const std::filesystem::path& path, std::string_view line) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) return made;
  }
  auto fd = BASE_TRY(open_history_append(path));
  return base::append_line_to_fd(fd.get(), line);
}

namespace {

// Whether the open file still has a name: removing it, or renaming another file over it, leaves
// none, and its path then names another file or nothing.
bool still_linked(int fd) {
  struct stat open_file {};
  return ::fstat(fd, &open_file) == 0 && open_file.st_nlink > 0;
}

// A turn that runs past midnight moves to the next day's index file; older ones are let go.
constexpr std::size_t kKeptFiles = 4;

}  // namespace

base::FsResult<int> HistoryAppendFiles::descriptor(const std::filesystem::path& path,
                                                   bool make_parent) {
  auto kept = std::find_if(open_.begin(), open_.end(),
                           [&](const auto& entry) { return entry.first == path; });
  if (kept != open_.end()) {
    if (still_linked(kept->second.get())) return kept->second.get();
    open_.erase(kept);
  }
  if (make_parent) BASE_TRY_VOID(create_private_dirs(path.parent_path()));
  auto fd = BASE_TRY(open_history_append(path));
  if (open_.size() >= kKeptFiles) open_.erase(open_.begin());
  open_.emplace_back(path, std::move(fd));
  return open_.back().second.get();
}

base::FsResult<void> write_history_index(const std::filesystem::path& store_dir,
                                         const HistoryIndexEntry& entry,
                                         HistoryAppendFiles* files) {
  const std::int64_t day = index_day(entry, wall_clock_seconds());
  const std::filesystem::path dir = store_dir / ".index.d";
  // Without the turn's kept descriptors the file is opened for this entry alone.
  HistoryAppendFiles for_this_entry;
  HistoryAppendFiles& kept = files != nullptr ? *files : for_this_entry;
  const int fd = BASE_TRY(kept.descriptor(dir / index_file_name(entry, day), true));
  return base::append_line_to_fd(fd, serialize_index_entry(entry));
}

}  // namespace bridlewick
