// The history store's files: private directories, append descriptors and whole-line writes.
#include "driver/io/history/history_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/line_append.hpp"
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

// Makes the file at `path` holding `line` alone, or finds that another writer made it first
// (false). The line is written whole under a temporary name and linked into place, so the path
// never names an empty or cut file. Where the file system has no links the file is made in
// place, and removed again should its line not go in.
base::FsResult<bool> make_with_first_line(const std::filesystem::path& path,
                                          std::string_view line) {
  static std::atomic<unsigned long> counter{0};
  // A short name of its own beside the file: a name made longer than the file's own would not
  // fit the file system where the file's name nearly fills it (a long session name's).
  const std::filesystem::path temp =
      path.parent_path() / fmt::format(".{}.{}.new", ::getpid(), counter.fetch_add(1));
  BASE_TRY_VOID(write_new_file(temp, line));
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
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
