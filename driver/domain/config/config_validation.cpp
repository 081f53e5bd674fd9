// The checks a configuration layer must pass after typing: names, commands, hooks and limits
// that the TOML types alone cannot express.
#include "driver/domain/config/config_validation.hpp"

#include <array>

#include <fmt/format.h>

#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "base/text/utf8.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {

namespace {

using Refusal = std::optional<std::string>;

std::string unknown_harness_text(std::string_view id) {
  return fmt::format("unknown harness id `{}`. valid ids: {}", id, list_harness_ids());
}

Refusal check_env_files(const FileConfig& config) {
  for (const auto& [id, harness] : config.harness) {
    for (const auto& [name, variant] : harness.variant) {
      if (variant.env_file &&
          (variant.env_file->empty() || variant.env_file->find('\0') != std::string::npos)) {
        return "variant `env_file` must be a non-empty path without NUL";
      }
    }
  }
  return std::nullopt;
}

Refusal check_selection_ids(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    if (!*list) continue;
    for (const std::string& entry : **list) {
      const std::string_view base = identity_base(entry);
      if (find_harness_descriptor(base) == nullptr) return unknown_harness_text(base);
    }
  }
  for (const auto& [id, harness] : config.harness) {
    if (find_harness_descriptor(id) == nullptr) return unknown_harness_text(id);
  }
  return std::nullopt;
}

Refusal check_hooks(const FileConfig& config) {
  if (!config.hooks) return std::nullopt;
  for (const HookEntry& hook : *config.hooks) {
    if (base::trim_white_space(hook.command).empty()) {
      return "a `[[hooks]]` entry needs a non-empty `command`";
    }
    if (!hook.harnesses) continue;
    for (const std::string& entry : *hook.harnesses) {
      if (entry.find(':') != std::string::npos) {
        return fmt::format(
            "`[[hooks]].harnesses` accepts base harness ids, not variant selector `{}`; variants "
            "share one synced harness config",
            entry);
      }
      const HarnessDescriptor* descriptor = find_harness_descriptor(entry);
      if (descriptor == nullptr) return unknown_harness_text(entry);
      if (!descriptor->hook_install) {
        return fmt::format(
            "`[[hooks]]` targets harness `{}`, which bridlewick cannot install a hook into", entry);
      }
    }
  }
  return std::nullopt;
}

// The first key among allowed_tools, denied_tools, hooks, settings that the table sets and the
// harness's settings file cannot carry.
template <class T>
std::optional<std::string_view> undeliverable_key(const T& table,
                                                  const HarnessDescriptor& descriptor) {
  const std::optional<SettingsFile>& file = descriptor.sync_file;
  const bool rules = file && file->file.ends_with(".rules");
  const std::array<std::pair<bool, bool>, 4> keys = {{
      {table.allowed_tools.has_value(), file && rules_file_expresses_allow(*file)},
      {table.denied_tools.has_value(), file && rules_file_expresses_deny(*file)},
      {table.hooks.has_value(), file && !file->hooks_path.empty()},
      {table.settings.has_value(), file && !rules},
  }};
  constexpr std::array<std::string_view, 4> names = {"allowed_tools", "denied_tools", "hooks",
                                                     "settings"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].first && !keys[i].second) return names[i];
  }
  return std::nullopt;
}

// The first of hooks, settings that is set to something other than a table.
template <class T>
std::optional<std::string_view> misshapen_key(const T& table) {
  if (table.hooks && !table.hooks->value.is_table()) return "hooks";
  if (table.settings && !table.settings->value.is_table()) return "settings";
  return std::nullopt;
}

Refusal check_harness_table(const std::string& id, const HarnessConfig& harness) {
  for (const auto& [name, variant] : harness.variant) {
    if (auto checked = check_variant_name(name); !checked) return std::move(checked.error());
  }
  if (id != "codex") {
    auto plugins_text = [&](std::optional<std::string_view> variant) {
      return fmt::format(
          "`plugins` in `{}` is not supported for harness `{}`: only `codex` has a plugins "
          "feature to toggle",
          format_harness_section_key(id, variant), id);
    };
    for (const auto& [name, variant] : harness.variant) {
      if (variant.plugins) return plugins_text(name);
    }
    if (harness.plugins) return plugins_text(std::nullopt);
  }
  const HarnessDescriptor* descriptor = find_harness_descriptor(id);
  if (descriptor == nullptr) return unknown_harness_text(id);  // refused earlier already
  if (auto key = undeliverable_key(harness, *descriptor)) {
    return fmt::format(
        "bridlewick cannot deliver `{0}` for harness `{1}`: its config file has no mapping for "
        "it. Use `[harness.{1}.settings]` if the harness has a config file (the harnesses with "
        "one: {2}), or `[harness.{1}] args` for flag-based harnesses",
        *key, id, list_settings_file_harness_ids());
  }
  if (auto key = misshapen_key(harness)) {
    return fmt::format("`{0}` for harness `{1}` must be a table (e.g. `[harness.{1}.{0}]`)", *key,
                       id);
  }
  for (const auto& [name, variant] : harness.variant) {
    if (auto key = undeliverable_key(variant, *descriptor)) {
      return fmt::format("bridlewick cannot deliver `{}` for harness variant `{}:{}`", *key, id,
                         name);
    }
    if (auto key = misshapen_key(variant)) {
      return fmt::format("`{}` for harness variant `{}:{}` must be a table", *key, id, name);
    }
  }
  return std::nullopt;
}

Refusal check_env_names(const FileConfig& config) {
  constexpr std::string_view text = "environment variable names must match [A-Za-z_][A-Za-z0-9_]*";
  auto keys_ok = [](const StringMap& map) {
    for (const auto& [name, value] : map) {
      if (!is_env_var_name(name)) return false;
    }
    return true;
  };
  if (!keys_ok(config.env)) return std::string(text);
  for (const auto& [id, harness] : config.harness) {
    if (!keys_ok(harness.env)) return std::string(text);
  }
  for (const auto& [id, harness] : config.harness) {
    for (const auto& [name, variant] : harness.variant) {
      if (!keys_ok(variant.env) || !keys_ok(variant.env_from)) return std::string(text);
      for (const auto& [key, source] : variant.env_from) {
        if (!is_env_var_name(source)) return std::string(text);
      }
    }
  }
  return std::nullopt;
}

Refusal check_selection_variants(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    if (!*list) continue;
    for (const std::string& entry : **list) {
      auto split = split_variant_selector(entry);
      if (!split) continue;
      if (auto checked = check_variant_name(split->second); !checked) {
        return std::move(checked.error());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_file_config(const FileConfig& config) {
  if (auto refusal = check_env_files(config)) return refusal;
  if (config.all == true && config.harnesses) {
    return "`all = true` and `harnesses` are mutually exclusive";
  }
  if (auto refusal = check_selection_ids(config)) return refusal;
  if (auto refusal = check_hooks(config)) return refusal;
  for (const auto& [id, harness] : config.harness) {
    if (auto refusal = check_harness_table(id, harness)) return refusal;
  }
  if (auto refusal = check_env_names(config)) return refusal;
  return check_selection_variants(config);
}

std::string format_harness_section_key(std::string_view id,
                                       std::optional<std::string_view> variant) {
  if (variant) return fmt::format("[harness.{}.variant.{}]", id, *variant);
  return fmt::format("[harness.{}]", id);
}

bool is_env_var_name(std::string_view text) {
  auto head = [](char c) { return base::is_ascii_lower(c) || base::is_ascii_upper(c) || c == '_'; };
  if (text.empty() || !head(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!head(c) && !base::is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace bridlewick
