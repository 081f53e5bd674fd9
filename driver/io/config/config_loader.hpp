#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/config/config_layer.hpp"
#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/errors/driver_error.hpp"

namespace bridlewick {

inline constexpr std::size_t kMaxExtendsChain = 32;

// What the search reads from its surroundings. The defaults are the live process environment
// and one warning line on standard error; tests hand in their own.
struct ConfigSearch {
  EnvSource env;
  std::function<void(const std::string& line)> warn;
  // The user that project files must belong to; default: the effective user of the process.
  std::optional<unsigned> owner_uid;
};

ConfigSearch live_config_search();

// The layer stack, lowest precedence first: the explicit files (each after its `extends`
// bases), or else the user file's chain and the nearest project file's chain; then the
// environment layer. Empty when configuration is switched off.
DriverResult<std::vector<ConfigLayer>> collect_config_layers(
    const std::vector<std::filesystem::path>& explicit_paths, bool no_config,
    const std::filesystem::path& start_dir);
DriverResult<std::vector<ConfigLayer>> collect_config_layers(
    const std::vector<std::filesystem::path>& explicit_paths, bool no_config,
    const std::filesystem::path& start_dir, const ConfigSearch& search);

// The stack merged into one record, with the source of every layer.
DriverResult<LoadedConfig> load_config(const std::vector<std::filesystem::path>& explicit_paths,
                                       bool no_config, const std::filesystem::path& start_dir);
DriverResult<LoadedConfig> load_config(const std::vector<std::filesystem::path>& explicit_paths,
                                       bool no_config, const std::filesystem::path& start_dir,
                                       const ConfigSearch& search);

// Each reading below takes `env` for what it reads from the environment (HOME, under which a
// `bin` beginning "~/" is read); without it, the live process environment.

// One file found by the search: none when it does not exist.
DriverResult<std::optional<FileConfig>> read_config_file(const std::filesystem::path& path);
DriverResult<std::optional<FileConfig>> read_config_file(const std::filesystem::path& path,
                                                         const EnvSource& env);

// The text of one file; the path names the file in errors, and its folder is the one a
// relative `bin` is read against.
DriverResult<FileConfig> parse_config_layer(const std::filesystem::path& path,
                                            std::string_view text);
DriverResult<FileConfig> parse_config_layer(const std::filesystem::path& path,
                                            std::string_view text, const EnvSource& env);

// One parsed file expanded into its chain: the deepest base first, the file itself last.
DriverResult<std::vector<ConfigLayer>> resolve_extends_chain(const std::filesystem::path& path,
                                                             FileConfig record);
DriverResult<std::vector<ConfigLayer>> resolve_extends_chain(const std::filesystem::path& path,
                                                             FileConfig record,
                                                             const EnvSource& env);

// Why a project configuration file must not be trusted, or none. A project file can choose the
// program a turn runs and the variables it receives, so one that another user owns or may
// rewrite (a file planted above a shared scratch directory) is passed over. The file is
// examined through symbolic links, as it would be read.
std::optional<std::string> untrusted_config_reason(const std::filesystem::path& path,
                                                   unsigned owner_uid);

}  // namespace bridlewick
