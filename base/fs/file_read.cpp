// Reading whole files, optionally bounded in size or required to be UTF-8.
#include "base/fs/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

FsError too_large(std::size_t max_bytes) {
  return FsError::own(fmt::format("file is larger than {} bytes", max_bytes));
}

// Which files read_up_to takes: any; only regular ones, the last component not followed when a
// link; or only regular ones, links followed.
enum class Accept { any, regular_not_followed, regular_followed };

FsResult<std::string> read_up_to(const std::filesystem::path& path, std::size_t max_bytes,
                                 Accept accept = Accept::any) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  const bool regular_only = accept != Accept::any;
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked.
  const int flags = O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0) |
                    (accept == Accept::regular_not_followed ? O_NOFOLLOW : 0);
  const int raw = retry_on_eintr([&] { return ::open(path.c_str(), flags); });
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  UniqueFd fd(raw);
  // Asked of the open descriptor, not the path, so the file checked is the one then read, even if
  // the name is given to another file meanwhile.
  if (regular_only) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(FsError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::own("not a regular file"));
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
      return std::unexpected(too_large(max_bytes));
    }
  }
  // The limit goes along again because the file may grow after fstat.
  return read_to_end(fd.get(), max_bytes);
}

}  // namespace

FsResult<std::string> read_to_end(int fd, std::size_t max_bytes) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(FsError::from_errno(errno));
    if (n == 0) break;
    // `content` never exceeds max_bytes, so the subtraction cannot wrap, whereas adding n to the
    // size could when the limit is the largest size_t. With a limit of 100000, a first read of
    // 65536 leaves 34464, and a second of 40000 is refused. A file of exactly the limit passes, as
    // the next read gives 0.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      return std::unexpected(too_large(max_bytes));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

FsResult<std::string> read_file(const std::filesystem::path& path) {
  return read_up_to(path, std::numeric_limits<std::size_t>::max());
}

// Takes files of any kind, so a FIFO without a writer blocks the open, and the size is found out
// only while reading.
FsResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_up_to(path, max_bytes);
}

FsResult<std::string> read_regular_file_limited(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  return read_up_to(path, max_bytes, Accept::regular_not_followed);
}

FsResult<std::string> read_named_regular_file_limited(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  return read_up_to(path, max_bytes, Accept::regular_followed);
}

// Checked over the whole content, so a character split between two reads is still seen whole. A
// failed read passes through with its own error.
FsResult<std::string> read_file_utf8(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (content && !is_valid_utf8(*content)) return std::unexpected(FsError::own(kNotUtf8Text));
  return content;
}

}  // namespace base
