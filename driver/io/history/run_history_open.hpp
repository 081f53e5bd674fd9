#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/config/file_config.hpp"
#include "driver/domain/history/run_history.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "base/fs/os_error.hpp"

namespace bridlewick {

// The settings of a run request that decide its history.
struct HistoryRequest {
  std::optional<bool> history;
  std::optional<std::filesystem::path> history_dir;
  std::optional<std::string> history_name;
  std::vector<std::string> history_labels;  // "KEY=VALUE", in the order given
  std::optional<std::string> history_pointer_file;
  bool dry_run = false;
};

// Reads an environment variable as raw bytes; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// A non-empty override unchanged; else bridlewick/history under XDG_STATE_HOME, else
// .local/state/bridlewick/history under HOME (empty values count as unset); else none.
std::optional<std::filesystem::path> default_history_dir(
    const std::optional<std::string>& override_dir, const EnvLookup& env = process_env);

// Resolves the store and the project, names the run's session file (not created yet).
base::FsResult<std::unique_ptr<RunHistory>> prepare_history_session(
    const std::filesystem::path& store_dir, const std::filesystem::path& working_dir,
    const std::string& name, const HistoryLabels& labels);

// The run's open history: none when history is off or cannot be opened (then with a
// warning); fails only for a malformed request label.
DriverResult<std::unique_ptr<RunHistory>> open_history_for_run(
    const HistoryRequest& request, const FileConfig& config,
    const std::filesystem::path& working_dir, const std::optional<std::string>& first_prompt,
    const WarningSink& warn = warn_to_stderr, const EnvLookup& env = process_env);

}  // namespace bridlewick
