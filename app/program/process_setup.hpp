#pragma once

#include <string_view>

namespace tessaloom {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the null device, so
// that no file the program opens later takes the place of a standard stream.
void reopen_closed_std_streams();

// A write to a closed pipe then fails with EPIPE for the writer to handle, instead of
// ending the process.
void ignore_sigpipe();


}  // namespace tessaloom
