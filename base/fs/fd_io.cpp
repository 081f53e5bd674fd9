// Whole writes to a descriptor: the one loop that every writer of files, pipes and terminals uses.
#include "base/fs/fd_io.hpp"

#include <unistd.h>

namespace base {

FsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return std::unexpected(FsError::from_errno(errno));
    if (n == 0) return std::unexpected(FsError::own("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace base
