#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/cli/app_error.hpp"

namespace tessaloom {

// The task of a run: the --task text, or the whole --task-file as UTF-8, exactly as given or
// read (not trimmed), or nothing when neither is given. Both at once is refused.
AppResult<std::optional<std::string>> read_task_text(
    const std::optional<std::string>& task, const std::optional<std::filesystem::path>& task_file);

}  // namespace tessaloom
