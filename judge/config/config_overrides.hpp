#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "judge/config/judge_config.hpp"

namespace vantorel {

// What a host lays over a parsed configuration; each value that is set replaces its target.
struct ConfigOverrides {
  std::optional<std::string> judge_config;     // the top-level provider's `judge_config`
  std::optional<std::filesystem::path> skill;  // the root `skill`
  std::optional<std::string> system_prompt;
  std::optional<std::string> task;
  std::optional<std::string> persona;  // the user's
  std::optional<std::string> done_when;
  std::optional<std::vector<std::string>> artifacts;  // the whole sequence
  std::optional<std::string> session;
  std::optional<std::uint32_t> max_turns;
  std::optional<ProviderKind> provider;  // the top-level provider's `kind`; its other keys stay

  bool operator==(const ConfigOverrides&) const = default;
};

// Lays the set overrides over `config`. Setting any of the user's values on a configuration
// without `user` first creates an empty user. Cannot fail: validation judges the result.
void apply_config_overrides(Config& config, const ConfigOverrides& overrides);

}  // namespace vantorel
