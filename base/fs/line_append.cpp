// Appending one line to a shared file: a torn last line is healed first, and each line goes out
// in one write on an O_APPEND descriptor, so concurrent appenders never interleave.
#include "base/fs/line_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

namespace {

// Whether the file's last byte is something other than a newline.
FsResult<bool> ends_torn(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  const ssize_t got = retry_on_eintr([&] { return ::pread(fd, &last, 1, st.st_size - 1); });
  if (got < 0) return std::unexpected(FsError::from_errno(errno));
  return got == 1 && last != '\n';
}

// Appenders of one file hold this lock, one at a time, while they look at its end and write.
// Without it, two appenders that both found a torn end would each put a newline in front (an
// empty line), an appender could take another's line, still being copied in, for a torn end, and
// a failed write's cut could take another's line with it. It is an open-file-description lock,
// so it neither conflicts with a flock the caller may hold on the same file nor is shared between
// threads that opened the file separately. Should it be unavailable the append still goes ahead.
class AppendLock {
 public:
  AppendLock(int fd, short type) : fd_(fd) { locked_ = set(type); }
  ~AppendLock() {
    if (locked_) set(F_UNLCK);
  }
  AppendLock(const AppendLock&) = delete;
  AppendLock& operator=(const AppendLock&) = delete;

 private:
  bool set(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    return retry_on_eintr([&] { return ::fcntl(fd_, F_OFD_SETLKW, &range); }) == 0;
  }
  int fd_;
  bool locked_ = false;
};

// Writes the record at the file's end, `before` being the file's length as the caller holds it
// alone. A write that fails part-way (a full disk, a file grown to its size limit) is cut back to
// `before`: the file ends at its last whole line again rather than in a piece of this one, which
// the next append would otherwise leave as a broken line inside the file. Cutting takes no space.
FsResult<void> write_record(int fd, bool heal, std::string_view line, off_t before) {
  std::string record;
  record.reserve(line.size() + 2);
  if (heal) record.push_back('\n');
  record.append(line);
  if (record.empty() || record.back() != '\n') record.push_back('\n');

  // One write call, never continued: a line must reach an O_APPEND file in one piece.
  const ssize_t n = retry_on_eintr([&] { return ::write(fd, record.data(), record.size()); });
  if (n >= 0 && static_cast<std::size_t>(n) == record.size()) return {};
  const int err = errno;
  (void)retry_on_eintr([&] { return ::ftruncate(fd, before); });
  if (n < 0) return std::unexpected(FsError::from_errno(err));
  return std::unexpected(
      FsError::own(fmt::format("short write: {} of {} bytes written", n, record.size())));
}

FsResult<off_t> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
  return st.st_size;
}

}  // namespace

FsResult<void> append_line_to_fd(int fd, std::string_view line) {
  // Held alone across the look at the end, the write and any cut: a cut back to the length seen
  // before the write can then never take away another appender's line.
  AppendLock exclusive(fd, F_WRLCK);
  auto torn = ends_torn(fd);
  if (!torn) return std::unexpected(torn.error());
  const off_t before = BASE_TRY(file_length(fd));
  return write_record(fd, *torn, line, before);
}

FsResult<void> append_line(const std::filesystem::path& path, std::string_view line, mode_t mode) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  const int raw = retry_on_eintr(
      [&] { return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode); });
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  UniqueFd fd(raw);
  BASE_TRY_VOID(append_line_to_fd(fd.get(), line));
  if (const int err = fd.close(); err != 0) return std::unexpected(FsError::from_errno(err));
  return {};
}

}  // namespace base
