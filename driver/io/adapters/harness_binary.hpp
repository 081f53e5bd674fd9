#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// Why a program text found no executable file: a name absent from PATH (or PATH unset), or a
// file path that does not exist, cannot be reached, is no regular file, or may not be executed.
enum class BinaryAbsence {
  None,
  NotOnPath,
  NoPathVariable,
  NoSuchFile,
  Unreachable,
  NotAFile,
  NotExecutable
};

// Which program a harness identity runs: the chosen text (the child's argv[0], looked up again
// by the spawn) and the executable file it resolves to now, when there is one; when there is
// none, why, with the file that was there but could not be run (on PATH or named).
struct BinaryResolution {
  std::string binary;
  std::optional<std::filesystem::path> path;
  bool found = false;
  BinaryAbsence absence = BinaryAbsence::None;
  std::optional<std::filesystem::path> unusable;

  bool operator==(const BinaryResolution&) const = default;
};

// Why the harness was not found, as a clause: "`claude` not found on PATH", "`/opt/claude`
// does not exist", "`/opt/claude` is not executable".
std::string binary_absence_text(const BinaryResolution& resolution);

// Keyed by identity or harness id (`--bin ID=PATH`), and by identity (configured `bin`).
using BinaryMap = std::map<std::string, std::string, std::less<>>;

// `--bin ID=PATH` texts as a map; a text without a key, an "=" or a path is refused whole.
DriverResult<BinaryMap> parse_bin_overrides(const std::vector<std::string>& texts);

// "BRIDLEWICK_BIN_" and the key upper-cased with "-" and ":" made "_".
std::string binary_override_variable(std::string_view key);

// The program of an identity: a `--bin` override (identity, then base id), a
// `BRIDLEWICK_BIN_<KEY>` variable (likewise), the configured `bin`, else the registry's
// executable; then the file it names (a text with a "/", against the current directory, which
// the chosen text is made absolute against, since the child starts elsewhere) or the
// first executable regular file of that name on PATH ("" is the current directory, a leading
// "~" is HOME). `env` reads the driver's environment.
BinaryResolution find_on_path(const HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryMap& overrides, const BinaryMap& configured,
                              const EnvSource& env);
BinaryResolution find_on_path(const HarnessDescriptor& descriptor, std::string_view identity,
                              const BinaryMap& overrides, const BinaryMap& configured);

}  // namespace bridlewick
