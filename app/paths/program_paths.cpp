// Where the program finds what it works with: the run store, the harness program, and the task
// text given on the command line or in a file.
#include "app/paths/program_paths.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"

namespace tessaloom {

namespace {

constexpr const char* kRunsUnderHome = ".local/state/tessaloom/runs";

}  // namespace

std::filesystem::path platform_temp_dir() {
  const char* live = std::getenv("TMPDIR");
  return live != nullptr ? std::filesystem::path(live) : std::filesystem::path("/tmp");
}

std::filesystem::path resolve_runs_dir(const EnvSnapshot& env) {
  if (const auto state_dir = env.get("TESSALOOM_STATE_DIR")) {
    return std::filesystem::path(std::string(*state_dir));
  }
  if (const auto home = env.get("HOME")) {
    return std::filesystem::path(std::string(*home)) / kRunsUnderHome;
  }
  return platform_temp_dir() / kRunsUnderHome;
}

std::filesystem::path resolve_temp_dir(const EnvSnapshot& env) {
  if (const auto tmpdir = env.get("TMPDIR")) return std::filesystem::path(std::string(*tmpdir));
  return platform_temp_dir();
}

std::string resolve_harness_program(const EnvSnapshot& env) {
  if (const auto program = env.get("TESSALOOM_BRIDLEWICK_BIN")) return std::string(*program);
  return "bridlewick";
}

AppResult<std::optional<std::string>> read_task_text(
    const std::optional<std::string>& task, const std::optional<std::filesystem::path>& task_file) {
  if (task && task_file) {
    return std::unexpected(
        AppError::config("--task and --task-file both name the task; give exactly one"));
  }
  // A blank task reaches every member without its own as an empty prompt: a turn spent on
  // nothing. It is refused as a blank `task` of a member is.
  if (task) {
    if (base::is_blank(*task)) {
      return std::unexpected(AppError::config(
          "--task is the job every member without a `task` of its own runs, and a blank one is no "
          "job — give the job, or leave --task out when every member has its own"));
    }
    return task;
  }
  if (task_file) {
    auto content = base::read_file_utf8(*task_file);
    if (!content) {
      return std::unexpected(AppError::config(fmt::format(
          "cannot read --task-file {}: {}", base::path_text(*task_file), content.error().text)));
    }
    if (base::is_blank(*content)) {
      return std::unexpected(AppError::config(fmt::format(
          "--task-file {} holds no task: it is the job every member without a `task` of its own "
          "runs, and a blank one is no job",
          base::path_text(*task_file))));
    }
    return std::optional<std::string>(std::move(*content));
  }
  return std::optional<std::string>();
}

}  // namespace tessaloom
