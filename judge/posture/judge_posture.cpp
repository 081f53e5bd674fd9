// A judge's posture: the configuration files of its judge-side turns and the permission mode the
// driver folds from them, which decides whether the judge can change the worker's tree.
#include "judge/posture/judge_posture.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/config/resolved_settings.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "judge/posture/judge_defaults.hpp"
#include "judge/posture/judge_environment.hpp"

namespace vantorel {

// Turns a judge's settings into a record of the mode its turn runs under. `judge_posture` takes
// the file list from `write_judge_defaults`, passes that same list to `read_judge_harness_config`
// for the driver to collect and fold, then settles the events flag from the setting or, failing
// that, from the folded mode. A failure of the first step goes back to the caller; a failure of
// the second leaves the harness empty and the turn goes on. The current-directory lookup is not
// part of that path, so a name it finds has to be in `judge_config` beforehand.
std::optional<std::string> judge_config_in_current_dir() {
  std::error_code ec;
  // The `error_code` overload makes a failed lookup count as "no such file" instead of throwing.
  if (std::filesystem::is_regular_file(kJudgeConfigFileName, ec)) {
    return std::string(kJudgeConfigFileName);
  }
  return std::nullopt;
}

bool is_read_only_mode(std::string_view mode) {
  return mode == "read-only" || mode == "plan";
}

std::expected<HarnessPosture, ProviderError> read_judge_harness_config(
    const std::vector<std::string>& config_files, const std::filesystem::path& directory,
    const JudgeEnvironment& env) {
  const std::vector<std::filesystem::path> paths(config_files.begin(), config_files.end());
  auto layers = bridlewick::collect_config_layers(paths, false, directory, env.driver);
  if (!layers) {
    return std::unexpected(judge_config_error(bridlewick::fmt_driver_error(layers.error())));
  }
  const bridlewick::ResolvedSettings settings = bridlewick::fold_config_layers(*layers);
  HarnessPosture posture;
  const std::string default_source(bridlewick::kDefaultSource);
  // A folded `mode` wins over `bypass`, whatever layer set either, because the bypass branches are
  // reached when no mode came out.
  if (settings.mode.value && settings.mode.source) {
    posture.mode = std::string(bridlewick::permission_mode_name(*settings.mode.value));
    posture.source = *settings.mode.source;
  } else if (!settings.bypass.value || !settings.bypass.source ||
             *settings.bypass.source == default_source) {
    posture.mode = "default";
    posture.source = default_source;
  } else {
    // A bypass of false set by a file still reports the word "default", but with that file as its
    // source, unlike the untouched case above.
    posture.mode = *settings.bypass.value ? "bypass" : "default";
    posture.source = *settings.bypass.source;
  }
  posture.sources = settings.sources;
  return posture;
}

std::expected<JudgePosture, ProviderError> judge_posture(const JudgePostureSettings& provider,
                                                         const std::filesystem::path& directory,
                                                         const JudgeEnvironment& env) {
  auto files = BASE_TRY(write_judge_defaults(provider.judge_config, directory, env));
  JudgePosture posture;
  posture.config_files = std::move(files);
  auto harness = read_judge_harness_config(posture.config_files, directory, env);
  if (harness) {
    posture.harness = std::move(*harness);
  } else {
    env.warn(
        fmt::format("vantorel: warning — {}; the judge's posture is unknown, so none is recorded",
                    fmt_provider_error(harness.error())));
  }
  if (provider.events) {
    posture.events = *provider.events;
  } else {
    // An unreadable configuration gives false here, as does "plan"; "bypass" gives true.
    posture.events = posture.harness && !is_read_only_mode(posture.harness->mode);
  }
  return posture;
}

}  // namespace vantorel
