// Closing owned descriptors: Linux releases a descriptor even when close reports EINTR, so close is
// never retried.
#include "base/fs/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // never retried: Linux releases the descriptor even on EINTR
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace base
