#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// The path made absolute against the current directory without resolving links, as text
// (invalid UTF-8 replaced); the path unchanged when that is impossible.
std::string absolute_path_text(const std::filesystem::path& path);

// The run's working directory (else ".") joined to the current directory when relative and
// canonicalised when it exists: the absolute directory that addresses a controlled run.
// Refused with ControlSocketOpen "`{}` is not an absolute path" when no absolute form can be
// made.
DriverResult<std::filesystem::path> absolute_run_dir(
    const std::optional<std::filesystem::path>& cwd);

}  // namespace bridlewick
