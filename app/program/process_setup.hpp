#pragma once

#include <string_view>

namespace tessaloom {

// Opens each of the standard descriptors 0, 1 and 2 that is closed on the null device, so
// that no file the program opens later takes the place of a standard stream.
void reopen_closed_std_streams();

}  // namespace tessaloom
