#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

// Looks a variable up in an environment: its raw bytes, or none when it is not set. The loader
// passes the live process environment; tests pass a table.
using EnvSource = std::function<std::optional<std::string>(std::string_view name)>;

// One variable reader: "not set" (none), a value, or the refusal text.
template <class T>
using EnvRead = std::expected<std::optional<T>, std::string>;

// A variable counts as not set when it is absent, not UTF-8 or empty; no reader trims first.
std::optional<std::string> read_env_text(const EnvSource& env, std::string_view name);
EnvRead<bool> parse_env_bool(const EnvSource& env, std::string_view name);
EnvRead<StringList> parse_env_list(const EnvSource& env, std::string_view name);
EnvRead<std::uint32_t> parse_env_u32(const EnvSource& env, std::string_view name);
EnvRead<std::uint64_t> parse_env_u64(const EnvSource& env, std::string_view name);
EnvRead<std::uint64_t> parse_env_max_parallel(const EnvSource& env, std::string_view name);
EnvRead<RunMode> parse_env_run_mode(const EnvSource& env, std::string_view name);
EnvRead<OutputFormat> parse_env_output_format(const EnvSource& env, std::string_view name);
EnvRead<PermissionMode> parse_env_permission_mode(const EnvSource& env, std::string_view name);
EnvRead<HistoryLabels> parse_history_labels(const EnvSource& env, std::string_view name);

// The layer built from the 22 `BRIDLEWICK_*` variables: none when it sets nothing, the
// validated layer, or the refusal text (of the first variable that fails, or of validation).
std::expected<std::optional<FileConfig>, std::string> build_env_layer(const EnvSource& env);

}  // namespace bridlewick
