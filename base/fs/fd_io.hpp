#pragma once

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/fs/os_error.hpp"

namespace base {

// Calls `call` again for as long as it fails with -1 and errno EINTR, and returns its last result:
//   const int fd = retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
// The one spelling of the retry for system calls that a signal may interrupt before they did
// anything (open, read, write, pread, waitpid, fcntl locks, getrandom). Not for close: Linux
// releases the descriptor even when close reports EINTR.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Writes all bytes to a descriptor, continuing after partial writes and interruptions. A write
// that takes nothing fails with "failed to write whole buffer".
FsResult<void> write_all(int fd, std::string_view bytes);

}  // namespace base
