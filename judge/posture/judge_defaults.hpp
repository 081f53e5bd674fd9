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

// The judge-side defaults file: a driver configuration layer that sets only `mode`, passed first
// to every judge-side turn so that a judge runs read-only unless a later layer says otherwise.
inline constexpr std::string_view kJudgeDefaultsFileName = "judge-defaults-v1.toml";
inline constexpr std::string_view kJudgeDefaultsContent = "mode = \"read-only\"\n";

// The directory that holds the file: "vantorel" under the first of `XDG_RUNTIME_DIR`,
// `XDG_CACHE_HOME` (each when set and not empty), `HOME`/.cache (when `HOME` is set and not
// empty), `TMPDIR` (when set, even empty) and "/tmp".
std::filesystem::path judge_defaults_dir(const JudgeEnvironment& env);

// Makes sure the file holds exactly its 19 bytes and returns its path. The directory is created
// 0700 and used only when it is a real directory of the current user that group and others cannot
// write; the file is replaced through a temporary name unique to the call, so concurrent writers
// in one process or several never disturb each other. Failures: "could not write vantorel's
// judge-side defaults to `{}`: {}" (context "judge-defaults", kind `Protocol`).
std::expected<std::filesystem::path, ProviderError> ensure_judge_defaults(
    const JudgeEnvironment& env);

// The configuration files of a judge-side turn: the defaults file first, then the judge's own
// configuration when one is named, else the user and project files the driver would find from
// `directory` by itself (bases that the next file pulls in through `extends` left out).
std::expected<std::vector<std::string>, ProviderError> write_judge_defaults(
    const std::optional<std::string>& judge_config, const std::filesystem::path& directory,
    const JudgeEnvironment& env);

// The driver's configuration could not be collected: "the judge's bridlewick configuration could
// not be read: {}" (context "judge-config", kind `Protocol`) around the driver error's text.
ProviderError judge_config_error(std::string_view driver_error);

}  // namespace vantorel
