#pragma once

#include <string_view>

namespace bridlewick {

// The harness driver's own version: what `--version` prints, what a report records as
// `bridlewick_version` when its caller names none, and how the driver introduces itself to the
// servers and peers it talks to. Defined in one translation unit, so a new version rebuilds one
// file.
std::string_view driver_version();

}  // namespace bridlewick
