#pragma once

#include <string_view>

#include "app/program/app_error.hpp"

namespace tessaloom {

// Whether the system's libcrypto can be used, for a verb whose work takes SHA-256 digests (the
// documents a run records, its notes spools' long names, its harness members' session records).
// The verb looks before it starts anything, so that a library that is missing, cannot be loaded
// or is not OpenSSL 3's ends it at once with exit status 1 in the loader's words, never part-way
// through a run with its members running. `verb` is named in the error.
AppResult<void> require_libcrypto(std::string_view verb);

}  // namespace tessaloom
