// The checks a configuration layer must pass after typing: names, commands, hooks and limits
// that the TOML types alone cannot express; and the keys it checks that no turn applies.
#include "driver/domain/config/config_validation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/hooks/hook_entries.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"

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

// Whether a hook command runs the mock gate: a program named `bridlewick` (on PATH or by a
// path) given the word `mock` first.
bool runs_mock_gate(std::string_view command) {
  const std::vector<std::string_view> words = command_words(command);
  if (words.size() < 2 || words[1] != "mock") return false;
  const std::size_t slash = words[0].rfind('/');
  return words[0].substr(slash == std::string_view::npos ? 0 : slash + 1) == "bridlewick";
}

Refusal check_hooks(const FileConfig& config) {
  if (!config.hooks) return std::nullopt;
  for (const HookEntry& hook : *config.hooks) {
    if (base::trim_white_space(hook.command).empty()) {
      return "a `[[hooks]]` entry needs a non-empty `command`";
    }
    if (runs_mock_gate(hook.command)) {
      return mock_gate_missing_text(
                 fmt::format("the `[[hooks]]` entry whose command is `{}`", hook.command)) +
             "; remove the entry";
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

// A name that is no environment variable name, with the table and key that hold it.
std::string bad_env_name_text(std::string_view name, std::string_view where) {
  return fmt::format(
      "`{}` in {} is no environment variable name: names must match [A-Za-z_][A-Za-z0-9_]*", name,
      where);
}

Refusal first_bad_env_name(const StringMap& map, std::string_view where) {
  for (const auto& [name, value] : map) {
    if (!is_env_var_name(name)) return bad_env_name_text(name, where);
  }
  return std::nullopt;
}

// An `env_from` entry maps the variable the tool gets to the name of another variable, one of
// the driver's own environment, whose value is the folder. An entry written as a variable and
// its folder is the likely slip, so its refusal says how the entry reads.
Refusal check_env_from(const VariantConfig& variant, const std::string& section) {
  const std::string where = fmt::format("`{} env_from`", section);
  if (auto refusal = first_bad_env_name(variant.env_from, where)) return refusal;
  for (const auto& [name, source] : variant.env_from) {
    if (is_env_var_name(source)) continue;
    return fmt::format(
        "{} maps `{}` to `{}`, which is no variable name: an `env_from` entry names, as its "
        "value, another variable of bridlewick's environment whose value is the folder (`{} = "
        "\"WORK_{}\"` with WORK_{} set to the folder); to give the folder itself, set `{}` "
        "under `env`",
        where, name, source, name, name, name, name);
  }
  return std::nullopt;
}

Refusal check_env_names(const FileConfig& config) {
  if (auto refusal = first_bad_env_name(config.env, "`env`")) return refusal;
  for (const auto& [id, harness] : config.harness) {
    const std::string section = format_harness_section_key(id, std::nullopt);
    if (auto refusal = first_bad_env_name(harness.env, fmt::format("`{} env`", section))) {
      return refusal;
    }
  }
  for (const auto& [id, harness] : config.harness) {
    for (const auto& [name, variant] : harness.variant) {
      const std::string section = format_harness_section_key(id, name);
      if (auto refusal = first_bad_env_name(variant.env, fmt::format("`{} env`", section))) {
        return refusal;
      }
      if (auto refusal = check_env_from(variant, section)) return refusal;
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

// The unapplied keys one harness or variant table sets, in declaration order.
void add_table_keys(const SharedTableConfig& table, std::string_view section,
                    std::vector<std::string>& out) {
  const std::array<std::pair<std::string_view, bool>, 4> keys = {{
      {"allowed_tools", table.allowed_tools.has_value()},
      {"denied_tools", table.denied_tools.has_value()},
      {"hooks", table.hooks.has_value()},
      {"settings", table.settings.has_value()},
  }};
  for (const auto& [key, set] : keys) {
    if (!set) continue;
    std::string named = fmt::format("`{} {}`", section, key);
    if (std::find(out.begin(), out.end(), named) == out.end()) out.push_back(std::move(named));
  }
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

std::vector<std::string> unapplied_keys(const FileConfig& config,
                                        std::span<const std::string> identities) {
  std::vector<std::string> out;
  if (config.allowed_tools) out.emplace_back("`allowed_tools`");
  if (config.denied_tools) out.emplace_back("`denied_tools`");
  if (config.hooks && !config.hooks->empty()) out.emplace_back("`[[hooks]]`");
  for (const std::string& identity : identities) {
    const std::string id(identity_base(identity));
    const auto harness = config.harness.find(id);
    if (harness == config.harness.end()) continue;
    add_table_keys(harness->second, format_harness_section_key(id, std::nullopt), out);
    const std::optional<std::string> variant = split_identity_variant(identity);
    if (!variant) continue;
    const auto table = harness->second.variant.find(*variant);
    if (table == harness->second.variant.end()) continue;
    add_table_keys(table->second, format_harness_section_key(id, *variant), out);
  }
  return out;
}

}  // namespace bridlewick
