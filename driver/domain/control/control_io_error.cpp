// Operating-system errors as the control layer reports them.
#include "driver/domain/control/control_io_error.hpp"

#include <cerrno>

#include "base/fs/os_error.hpp"

namespace bridlewick {

// Each errno value tested here maps to one kind, and any other value, such as ECONNREFUSED, stays
// Other. The text comes from the same value, so the system's wording survives where the kind does
// not.
ControlIoError ControlIoError::from_errno(int err) {
  Kind kind = Kind::Other;
  if (err == EAGAIN || err == ETIMEDOUT) kind = Kind::TimedOut;
  if (err == ENOTCONN || err == EPIPE) kind = Kind::NotConnected;
  if (err == EADDRINUSE) kind = Kind::AddressInUse;
  if (err == EINVAL) kind = Kind::InvalidInput;
  return {kind, base::os_error_text(err)};
}

ControlIoError ControlIoError::from_fs(const base::FsError& error) {
  return {Kind::Other, error.text};
}

}  // namespace bridlewick
