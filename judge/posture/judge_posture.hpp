#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/error/provider_error.hpp"

namespace vantorel {

struct JudgeEnvironment;

// What the driver's configuration yields for a judge: the permission mode word, the label of the
// layer that set it (a path, "environment", or "default"), and every folded layer's label.
struct HarnessPosture {
  std::string mode;
  std::string source;
  std::vector<std::string> sources;

  bool operator==(const HarnessPosture&) const = default;
};

// The posture of one judge-side turn: the files passed with `--config` (the defaults file first),
// the harness posture when the configuration could be read, and whether tool events are kept.
struct JudgePosture {
  std::vector<std::string> config_files;
  std::optional<HarnessPosture> harness;
  bool events = false;

  bool operator==(const JudgePosture&) const = default;
};

// "read-only" and "plan" keep the worktree as it is; every other mode can change it.
bool is_read_only_mode(std::string_view mode);

// Folds the driver's layers for these explicit files (each with its `extends` chain, then the
// environment layer) into the mode a judge-side turn runs under.
std::expected<HarnessPosture, ProviderError> read_judge_harness_config(
    const std::vector<std::string>& config_files, const std::filesystem::path& directory,
    const JudgeEnvironment& env);

// What a driver-backed judge's settings say about its posture: its own driver configuration file,
// and whether its tool events are kept (absent: decided by the mode the driver folds).
struct JudgePostureSettings {
  std::optional<std::string> judge_config;
  std::optional<bool> events;
};

// The name of a judge's own driver configuration file looked up in the current directory.
inline constexpr std::string_view kJudgeConfigFileName = "bridlewick.judge.toml";

// "bridlewick.judge.toml" when a regular file of that name (links followed) is in the current
// directory: the judge configuration of a `bridlewick` provider that names none.
std::optional<std::string> judge_config_in_current_dir();

// The posture of a judge-side turn of a judge with these settings run from `directory`. A
// configuration that cannot be read leaves the posture unknown, with one warning line; a defaults
// file that cannot be written fails the turn.
std::expected<JudgePosture, ProviderError> judge_posture(const JudgePostureSettings& provider,
                                                         const std::filesystem::path& directory,
                                                         const JudgeEnvironment& env);

}  // namespace vantorel
