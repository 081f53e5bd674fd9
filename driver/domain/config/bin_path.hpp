#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridlewick {

// How a configured `bin` names its program; the one reading that every reader of a
// configuration (the driver's loader, and a host composing a copy of the file elsewhere) gives it.
enum class BinReading {
  name,        // no "/": a name looked up on PATH
  absolute,    // begins with "/"
  home,        // "~" or a path beginning "~/": under the home folder, as a shell reads it
  other_home,  // "~name...": another user's home folder to a shell, which no reader takes
  relative,    // any other path with a "/": under the folder of the file that set it
};

BinReading bin_reading(std::string_view bin);

// The program that `bin`, set by a file in `folder`, names: a home path under `home`, a relative
// path under `folder`, anything else as written. None for a home path when there is no home
// folder (`home` absent or empty).
std::optional<std::string> anchored_bin(std::string_view bin, const std::filesystem::path& folder,
                                        std::optional<std::string_view> home);

}  // namespace bridlewick
