#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/config/judge_config.hpp"
#include "judge/config/resolved_config.hpp"
#include "judge/error/engine_error.hpp"

namespace vantorel {

struct JudgeEnvironment;

// Where a provider entry stands: the top-level provider, the skill runner of a `split`, or a
// judge of a `split`.
enum class ProviderPosition { top_level, skill_runner, judge };

// Checks a configuration in a fixed order and fills the remaining defaults; the first rule that
// fails is the configuration error. Loads the skill and checks the panel postures, which read the
// judge-side defaults and the driver's configuration through `env`.
std::expected<ResolvedConfig, EngineError> validate_judge_config(Config config);
std::expected<ResolvedConfig, EngineError> validate_judge_config(Config config,
                                                                 const JudgeEnvironment& env);

// One provider entry at its position, recursively over a split's skill runner and judges; the
// error is the message of the first rule the entry breaks.
std::expected<ResolvedProvider, std::string> resolve_provider_config(const ProviderConfig& entry,
                                                                     ProviderPosition position);

// The judges of one split with their labels (made for unlabelled judges), each resolved at the
// judge position.
std::expected<std::vector<ResolvedJudge>, std::string> check_judge_labels(
    const std::vector<ProviderConfig>& judges);

// "`{key}` is not valid under provider kind `{kind}`" when the key is present.
std::optional<std::string> key_not_valid_error(ProviderKind kind, std::string_view key,
                                               bool present);

}  // namespace vantorel
