#include "base/fs/line_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "base/fs/unique_fd.hpp"

namespace base {

namespace {

// Whether the file's last byte is something other than a newline.
FsResult<bool> ends_torn(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  ssize_t got = -1;
  do {
    got = ::pread(fd, &last, 1, st.st_size - 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(FsError::from_errno(errno));
  return got == 1 && last != '\n';
}

// Appenders of one file hold a shared lock while they look at its end and write, and a healer
// holds it exclusively. Without this, two appenders that both found a torn end would each put a
// newline in front (an empty line), and an appender could take another's line, still being
// copied in, for a torn end. It is an open-file-description lock, so it neither conflicts with
// a flock the caller may hold on the same file nor is shared between threads that opened the
// file separately. Should it be unavailable the append still goes ahead.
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
    int result = -1;
    do {
      result = ::fcntl(fd_, F_OFD_SETLKW, &range);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }
  int fd_;
  bool locked_ = false;
};

FsResult<void> write_record(int fd, bool heal, std::string_view line) {
  std::string record;
  record.reserve(line.size() + 2);
  if (heal) record.push_back('\n');
  record.append(line);
  if (record.empty() || record.back() != '\n') record.push_back('\n');

  ssize_t n = -1;
  do {
    n = ::write(fd, record.data(), record.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(FsError::from_errno(errno));
  if (static_cast<std::size_t>(n) != record.size()) {
    return std::unexpected(
        FsError::own(fmt::format("short write: {} of {} bytes written", n, record.size())));
  }
  return {};
}

}  // namespace

FsResult<void> append_line_to_fd(int fd, std::string_view line) {
  {
    AppendLock shared(fd, F_RDLCK);
    auto torn = ends_torn(fd);
    if (!torn) return std::unexpected(torn.error());
    if (!*torn) return write_record(fd, false, line);
  }
  // Look again alone: another healer may have finished in the meantime.
  AppendLock exclusive(fd, F_WRLCK);
  auto torn = ends_torn(fd);
  if (!torn) return std::unexpected(torn.error());
  return write_record(fd, *torn, line);
}

FsResult<void> append_line(const std::filesystem::path& path, std::string_view line, mode_t mode) {
  if (auto ok = check_path_has_no_nul(path); !ok) return ok;
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  UniqueFd fd(raw);
  if (auto appended = append_line_to_fd(fd.get(), line); !appended) return appended;
  if (const int err = fd.close(); err != 0) return std::unexpected(FsError::from_errno(err));
  return {};
}

}  // namespace base
