#pragma once

#include <string_view>

namespace tessaloom {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the null device, so
// that no file the program opens later takes the place of a standard stream.
void reopen_closed_std_streams();

// A write to a closed pipe then fails with EPIPE, and one past the file size limit (`ulimit
// -f`) with EFBIG, for the writer to handle and say, instead of ending the process mid-line.
// Children get both back at their defaults (base/proc).
void ignore_write_signals();


}  // namespace tessaloom
