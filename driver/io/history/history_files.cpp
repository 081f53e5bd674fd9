// The history store's files: private directories, append descriptors and whole-line writes.
#include "driver/io/history/history_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/line_append.hpp"
#include "base/ids/uuid.hpp"
#include "base/proc/process_info.hpp"
#include "driver/domain/time/utc_instant.hpp"

namespace bridlewick {

base::FsResult<void> create_private_dirs(const std::filesystem::path& dir) {
  return base::create_dirs_with_mode(dir, kPrivateDirMode);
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

// The line as it goes into the file: with its final newline.
std::string whole_line(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

base::FsResult<base::UniqueFd> open_for_append(const std::filesystem::path& path, int flags) {
  const int raw =
      base::retry_on_eintr([&] { return ::open(path.c_str(), flags, kPrivateFileMode); });
  if (raw < 0) return std::unexpected(base::FsError::from_errno(errno));
  return base::UniqueFd(raw);
}

// A file made by this writer, owner-only whatever the umask, holding `line`; removed again when
// the line could not go in whole.
base::FsResult<void> write_new_file(const std::filesystem::path& path, std::string_view line) {
  auto fd = BASE_TRY(open_for_append(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW));
  auto written = base::FsResult<void>{};
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
    written = std::unexpected(base::FsError::from_errno(errno));
  } else {
    written = base::write_all(fd.get(), line);
  }
  if (written) {
    if (const int err = fd.close(); err != 0)
      written = std::unexpected(base::FsError::from_errno(err));
  }
  if (!written) ::unlink(path.c_str());
  return written;
}

// Writes `line` whole into the open file, owner-only whatever the umask.
base::FsResult<void> fill_private(int fd, std::string_view line) {
  if (::fchmod(fd, kPrivateFileMode) != 0) return std::unexpected(base::FsError::from_errno(errno));
  return base::write_all(fd, line);
}

// Whether the file system refused an unnamed file only because it makes none.
bool makes_no_unnamed_files(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// Gives the open unnamed file the name `path`: through the descriptor itself where this process
// may, else through its entry under /proc. 0, or the errno of the last way tried.
int link_unnamed(int fd, const std::filesystem::path& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EACCES) return errno;
  const std::string proc_entry = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, proc_entry.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  return errno;
}

// A temporary name no other writer, living or dead, holds: this process's id and start time
// (a later process given the same id starts later) and 64 random bits, short enough that it fits
// where the file's own name nearly fills the file system's limit (a long session name's).
std::filesystem::path writer_temp_name(const std::filesystem::path& dir) {
  static const std::uint64_t start_ticks = base::read_process_start_time(::getpid()).value_or(0);
  std::uint64_t random = 0;
  base::fill_random_bytes(reinterpret_cast<std::uint8_t*>(&random), sizeof(random));
  return dir / fmt::format(".{}.{}.{:016x}.new", ::getpid(), start_ticks, random);
}

// The line written whole under a temporary name of this writer's beside `path`: the name, or the
// error of the last try. A name taken meanwhile (never by chance, but by a file left there on
// purpose) is passed for another.
base::FsResult<std::filesystem::path> staged_under_temp_name(const std::filesystem::path& path,
                                                             std::string_view line) {
  constexpr int kTries = 8;
  base::FsResult<void> made;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const std::filesystem::path temp = writer_temp_name(path.parent_path());
    made = write_new_file(temp, line);
    if (made) return temp;
    if (made.error().os_error != EEXIST) break;
  }
  return std::unexpected(made.error());
}

// Makes the file at `path` holding `line` alone, or finds that another writer made it first
// (false). The line is written whole before the file takes the name, so the path never names an
// empty or cut file: into an unnamed file then linked into place where the file system makes
// unnamed files (no name of it can be left behind), else under a temporary name of this writer's
// alone. Where the file system has no links the file is made in place, and removed again should
// its line not go in.
base::FsResult<bool> make_with_first_line(const std::filesystem::path& path,
                                          std::string_view line) {
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  const int raw = base::retry_on_eintr([&] {
    return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kPrivateFileMode);
  });
  if (raw < 0 && !makes_no_unnamed_files(errno)) {
    return std::unexpected(base::FsError::from_errno(errno));
  }
  if (raw >= 0) {
    base::UniqueFd unnamed(raw);
    BASE_TRY_VOID(fill_private(unnamed.get(), line));
    const int linked = link_unnamed(unnamed.get(), path);
    if (linked == 0) return true;
    if (linked == EEXIST) return false;
    // Neither way to name the file was open to this process (no /proc): a named one is.
  }
  const std::filesystem::path temp = BASE_TRY(staged_under_temp_name(path, line));
  const int link_errno = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (link_errno == 0) return true;
  if (link_errno == EEXIST) return false;
  if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS &&
      link_errno != EMLINK) {
    return std::unexpected(base::FsError::from_errno(link_errno));
  }
  auto made = write_new_file(path, line);
  if (!made && made.error().os_error == EEXIST) return false;
  if (!made) return std::unexpected(made.error());
  return true;
}

}  // namespace

base::FsResult<std::optional<int>> HistoryAppendFiles::existing(const std::filesystem::path& path) {
  auto kept = std::find_if(open_.begin(), open_.end(),
                           [&](const auto& entry) { return entry.first == path; });
  if (kept != open_.end()) {
    if (still_linked(kept->second.get())) return kept->second.get();
    open_.erase(kept);
  }
  auto fd = open_for_append(path, O_RDWR | O_APPEND | O_CLOEXEC);
  if (!fd) {
    if (fd.error().os_error == ENOENT) return std::nullopt;
    return std::unexpected(fd.error());
  }
  return keep(path, std::move(*fd));
}

int HistoryAppendFiles::keep(const std::filesystem::path& path, base::UniqueFd fd) {
  if (open_.size() >= kKeptFiles) open_.erase(open_.begin());
  open_.emplace_back(path, std::move(fd));
  return open_.back().second.get();
}

base::FsResult<LineWritten> HistoryAppendFiles::append(const std::filesystem::path& path,
                                                       bool make_parent, std::string_view text) {
  BASE_TRY_VOID(base::check_path_has_no_nul(path));
  const std::string line = whole_line(text);
  auto fd = BASE_TRY(existing(path));
  if (!fd) {
    if (make_parent) BASE_TRY_VOID(create_private_dirs(path.parent_path()));
    if (BASE_TRY(make_with_first_line(path, line))) {
      // Kept for the lines that follow; should it not open, the next line opens it again.
      if (auto opened = open_for_append(path, O_RDWR | O_APPEND | O_CLOEXEC)) {
        keep(path, std::move(*opened));
      }
      return LineWritten{line.size(), 0};
    }
    fd = BASE_TRY(existing(path));
    if (!fd) return std::unexpected(base::FsError::from_errno(ENOENT));
  }
  BASE_TRY_VOID(base::append_line_to_fd(*fd, line));
  const off_t end = ::lseek(*fd, 0, SEEK_CUR);
  if (end < 0) return std::unexpected(base::FsError::from_errno(errno));
  const auto length = static_cast<std::uint64_t>(line.size());
  const auto position = static_cast<std::uint64_t>(end);
  return LineWritten{length, position >= length ? position - length : 0};
}

base::FsResult<LineWritten> write_history_line(HistoryAppendFiles& files,
                                               const std::filesystem::path& path,
                                               const HistoryLine& line) {
  return files.append(path, false, serialize_history_line(line));
}

base::FsResult<void> append_private_line(const std::filesystem::path& path, std::string_view line) {
  const bool has_parent = path.has_parent_path() && !path.parent_path().empty();
  HistoryAppendFiles files;
  BASE_TRY_VOID(files.append(path, has_parent, line));
  return {};
}

base::FsResult<void> write_history_index(const std::filesystem::path& store_dir,
                                         const HistoryIndexEntry& entry,
                                         HistoryAppendFiles* files) {
  const std::int64_t day = index_day(entry, wall_clock_seconds());
  const std::filesystem::path dir = store_dir / ".index.d";
  // Without the turn's kept descriptors the file is opened for this entry alone.
  HistoryAppendFiles for_this_entry;
  HistoryAppendFiles& kept = files != nullptr ? *files : for_this_entry;
  BASE_TRY_VOID(kept.append(dir / index_file_name(entry, day), true, serialize_index_entry(entry)));
  return {};
}

}  // namespace bridlewick
