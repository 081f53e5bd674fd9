#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

// Environment pairs for a child, in order; a later pair of the same name wins.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs the configuration gives an identity's children: the top-level `env`, its harness
// table's `env`, then for a declared variant its `env_file` (relative to `cwd`; a regular file
// with no group or other permission bits), its `env` and its `env_from` indirections read
// from the driver's environment. The first error ends the resolution.
DriverResult<EnvPairs> resolve_variant_env(const FileConfig& config, std::string_view identity,
                                           const std::filesystem::path& cwd, const EnvSource& env);
DriverResult<EnvPairs> resolve_variant_env(const FileConfig& config, std::string_view identity,
                                           const std::filesystem::path& cwd);

// A variant indirection whose source variable holds an absolute path that is not there.
struct MissingEnvFromPath {
  std::string name;
  std::string source;
  std::string path;

  bool operator==(const MissingEnvFromPath&) const = default;
};

std::optional<MissingEnvFromPath> find_missing_env_from_path(const FileConfig& config,
                                                             std::string_view identity,
                                                             const EnvSource& env);

// The run's own `KEY=VALUE` texts; `EnvPairInvalid` for the first without "=" or a name.
DriverResult<EnvPairs> parse_env_pairs(const std::vector<std::string>& texts);

}  // namespace bridlewick
