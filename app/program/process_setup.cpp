// What the process arranges before any verb runs: closed standard streams reopened on the null
// device.
#include "app/program/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessaloom {

void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, since the ones below it are open by now. It
    // stays inheritable: it is a standard stream, which children are meant to share.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace tessaloom
