/*
 * Picks a run's task from two optional sources, reading the file only when it is the one given.
 * Both together are refused before any reading, and an empty task text still counts as given.
 */
#include "app/paths/task_text.hpp"

#include <fmt/format.h>

#include "base/fs/file_read.hpp"

namespace tessaloom {

AppResult<std::optional<std::string>> read_task_text(
    const std::optional<std::string>& task, const std::optional<std::filesystem::path>& task_file) {
  if (task && task_file) {
    return std::unexpected(
        AppError::config("--task and --task-file both name the task; give exactly one"));
  }
  if (task) return task;
  if (task_file) {
    auto content = base::read_file_utf8(*task_file);
    if (!content) {
      return std::unexpected(AppError::config(fmt::format(
          "cannot read --task-file {}: {}", base::path_text(*task_file), content.error().text)));
    }
    return std::optional<std::string>(std::move(*content));
  }
  // No task is a success holding an empty optional, which callers can tell apart from a refusal.
  return std::optional<std::string>();
}

}  // namespace tessaloom
