// Reading whole files, optionally bounded in size or required to be UTF-8.
#include "base/fs/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/utf8.hpp"

namespace base {

namespace {

// Reads until end of file without asking for the size first, so a file that grows or reports no
// size is still read to its end.
FsResult<std::string> read_up_to(const std::filesystem::path& path, std::size_t max_bytes) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  const int raw = retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (raw < 0) return std::unexpected(FsError::from_errno(errno));
  UniqueFd fd(raw);

  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) return std::unexpected(FsError::from_errno(errno));
    if (n == 0) break;
    // `content` never exceeds max_bytes, so the subtraction cannot wrap, as a sum could near the
    // top of size_t. With a limit of 10 and 8 bytes held, a read of 3 is refused and one of 2
    // accepted.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      return std::unexpected(FsError::own(fmt::format("file is larger than {} bytes", max_bytes)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

FsResult<std::string> read_file(const std::filesystem::path& path) {
  // The largest size_t serves as no limit.
  return read_up_to(path, std::numeric_limits<std::size_t>::max());
}

FsResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_up_to(path, max_bytes);
}

FsResult<std::string> read_file_utf8(const std::filesystem::path& path) {
  auto content = read_file(path);
  // A failed read skips the check and is returned with its own error.
  if (content && !is_valid_utf8(*content)) return std::unexpected(FsError::own(kNotUtf8Text));
  return content;
}

}  // namespace base
