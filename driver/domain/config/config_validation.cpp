// The checks a configuration layer must pass after typing: names, commands, hooks and limits
// that the TOML types alone cannot express; and the keys it checks that no turn applies.
#include "driver/domain/config/config_validation.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/hooks/hook_entries.hpp"
#include "driver/domain/config/bin_path.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {

namespace {

using Refusal = std::optional<ConfigRefusal>;
using Steps = std::vector<ConfigStep>;

// Checks one configuration layer a group of rules at a time and reports the first rule broken, as
// a message plus the steps (table names, keys, list indexes) that lead to the offending value.
// check_file_config runs the groups in a fixed order, and a group returns nothing when satisfied,
// so the order decides which of several refusals is given. validate_file_config keeps only the
// message. Separately, unapplied_keys refuses nothing: it lists the tool, hook and settings keys
// that are set at the top level and in the tables of the given identities.
Refusal refuse(std::string text, Steps at) {
  return ConfigRefusal{std::move(text), std::move(at)};
}

std::string unknown_harness_text(std::string_view id) {
  return fmt::format("unknown harness id `{}`. valid ids: {}", id, list_harness_ids());
}

// The steps to a harness table, or to one of its variant tables.
Steps table_steps(const std::string& id, const std::string* variant = nullptr) {
  if (variant == nullptr) return {std::string("harness"), id};
  // Harness `codex` with variant `work` gives the steps harness, codex, variant, work.
  return {std::string("harness"), id, std::string("variant"), *variant};
}

// Takes `steps` by value, so a prefix the caller keeps, such as `at` in check_hooks, is unchanged
// and can be extended again for another refusal.
Steps with_step(Steps steps, ConfigStep step) {
  steps.push_back(std::move(step));
  return steps;
}

Refusal check_env_files(const FileConfig& config) {
  for (const auto& [id, harness] : config.harness) {
    for (const auto& [name, variant] : harness.variant) {
      // An unset `env_file` passes. A NUL inside the path is refused because C file functions end
      // a path there and would see a shorter one.
      if (variant.env_file &&
          (variant.env_file->empty() || variant.env_file->find('\0') != std::string::npos)) {
        return refuse("variant `env_file` must be a non-empty path without NUL",
                      with_step(table_steps(id, &name), std::string("env_file")));
      }
    }
  }
  return std::nullopt;
}

// The two selection lists with their keys.
std::array<std::pair<std::string_view, const std::optional<StringList>*>, 2> selection_lists(
    const FileConfig& config) {
  // The array holds pointers into `config`, so it must not outlive it.
  return {{{"harnesses", &config.harnesses}, {"exclude", &config.exclude}}};
}

Refusal check_selection_ids(const FileConfig& config) {
  for (const auto& [key, list] : selection_lists(config)) {
    // `list` points to an optional: one star reaches the optional, a second the list itself. An
    // unset list has nothing to check.
    if (!*list) continue;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      // Only the part that identity_base returns is looked up here; the variant part is left to
      // check_selection_variants.
      const std::string_view base = identity_base((**list)[i]);
      if (find_harness_descriptor(base) == nullptr) {
        return refuse(unknown_harness_text(base), {std::string(key), i});
      }
    }
  }
  // Table keys are looked up as written, without identity_base, because variants have tables of
  // their own inside the harness table.
  for (const auto& [id, harness] : config.harness) {
    if (find_harness_descriptor(id) == nullptr) {
      return refuse(unknown_harness_text(id), table_steps(id));
    }
  }
  return std::nullopt;
}

// A `bin` that begins "~name": a shell reads it as another user's home folder, which a
// configuration read on another machine or by another user cannot mean alike.
Refusal check_bin(const std::optional<std::string>& bin, Steps at) {
  // An unset `bin` passes, as do the other four readings. `~` and `~/tool` read as home, while
  // `~other/tool` reads as other_home and is refused.
  if (!bin || bin_reading(*bin) != BinReading::other_home) return std::nullopt;
  return refuse(fmt::format("`bin = \"{}\"`: only `~/` is read, as your home folder; name "
                            "another user's folder by its full path",
                            *bin),
                with_step(std::move(at), std::string("bin")));
}

Refusal check_bins(const FileConfig& config) {
  for (const auto& [id, harness] : config.harness) {
    if (auto refusal = check_bin(harness.bin, table_steps(id))) return refusal;
    for (const auto& [name, variant] : harness.variant) {
      if (auto refusal = check_bin(variant.bin, table_steps(id, &name))) return refusal;
    }
  }
  return std::nullopt;
}

// Whether a hook command runs the mock gate: a program named `bridlewick` (on PATH or by a
// path) given the word `mock` first.
bool runs_mock_gate(std::string_view command) {
  const std::vector<std::string_view> words = command_words(command);
  // The size test must come first, since words[1] exists only with two or more words. `mock` has
  // to be the second word; later in the command it does not count.
  if (words.size() < 2 || words[1] != "mock") return false;
  const std::size_t slash = words[0].rfind('/');
  // Keeps what follows the last slash: in `/opt/bin/bridlewick` that slash is at 8, so the name
  // starts at 9. Without a slash the whole word is compared.
  return words[0].substr(slash == std::string_view::npos ? 0 : slash + 1) == "bridlewick";
}

Refusal check_hooks(const FileConfig& config) {
  if (!config.hooks) return std::nullopt;
  for (std::size_t i = 0; i < config.hooks->size(); ++i) {
    const HookEntry& hook = (*config.hooks)[i];
    const Steps at{std::string("hooks"), i};
    // A command made only of white space is treated as empty.
    if (base::trim_white_space(hook.command).empty()) {
      return refuse("a `[[hooks]]` entry needs a non-empty `command`",
                    with_step(at, std::string("command")));
    }
    if (runs_mock_gate(hook.command)) {
      return refuse(mock_gate_missing_text(fmt::format(
                        "the `[[hooks]]` entry whose command is `{}`", hook.command)) +
                        "; remove the entry",
                    with_step(at, std::string("command")));
    }
    // An entry that names no harnesses is accepted here without looking at whether any harness can
    // take a hook.
    if (!hook.harnesses) continue;
    for (std::size_t j = 0; j < hook.harnesses->size(); ++j) {
      const std::string& entry = (*hook.harnesses)[j];
      const Steps entry_at = with_step(with_step(at, std::string("harnesses")), j);
      // Tested before the registry lookup, so that `codex:work` gets this explanation instead of
      // the unknown id message.
      if (entry.find(':') != std::string::npos) {
        return refuse(fmt::format("`[[hooks]].harnesses` accepts base harness ids, not variant "
                                  "selector `{}`; variants share one synced harness config",
                                  entry),
                      entry_at);
      }
      const HarnessDescriptor* descriptor = find_harness_descriptor(entry);
      if (descriptor == nullptr) return refuse(unknown_harness_text(entry), entry_at);
      if (!descriptor->hook_install) {
        return refuse(
            fmt::format(
                "`[[hooks]]` targets harness `{}`, which bridlewick cannot install a hook into",
                entry),
            entry_at);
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
  // A file whose name ends in `.rules` is taken as unable to carry `settings`; the tool lists and
  // hooks have their own tests below.
  const bool rules = file && file->file.ends_with(".rules");
  // Each pair says whether the table sets the key and whether the file can carry it. The pairs
  // must stay in the order of `names`, as the index joins the two. Without a sync_file every
  // second value is false, so the first key that is set is returned.
  const std::array<std::pair<bool, bool>, 4> keys = {{
      {table.allowed_tools.has_value(), file && rules_file_expresses_allow(*file)},
      {table.denied_tools.has_value(), file && rules_file_expresses_deny(*file)},
      {table.hooks.has_value(), file && !file->hooks_path.empty()},
      {table.settings.has_value(), file && !rules},
  }};
  constexpr std::array<std::string_view, 4> names = {"allowed_tools", "denied_tools", "hooks",
                                                     "settings"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // With `denied_tools` and `settings` both set and no file, index 1 matches first and
    // `denied_tools` is returned; `settings` would be named only once that key is gone.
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

// Goes through the variant names, then `plugins`, then the harness's own keys, then those of each
// variant. Variants are tested against the descriptor of their harness, as the registry is asked
// for `id` only.
Refusal check_harness_table(const std::string& id, const HarnessConfig& harness) {
  for (const auto& [name, variant] : harness.variant) {
    if (auto checked = check_variant_name(name); !checked) {
      return refuse(std::move(checked.error()), table_steps(id, &name));
    }
  }
  if (id != "codex") {
    // Serves both levels: std::nullopt names the harness section, and a variant name gives the
    // section of that variant.
    auto plugins_text = [&](std::optional<std::string_view> variant) {
      return fmt::format(
          "`plugins` in `{}` is not supported for harness `{}`: only `codex` has a plugins "
          "feature to toggle",
          format_harness_section_key(id, variant), id);
    };
    // Variants are looked at before the harness's own table, so when both set `plugins` the
    // refusal points at the variant.
    for (const auto& [name, variant] : harness.variant) {
      if (variant.plugins) {
        return refuse(plugins_text(name),
                      with_step(table_steps(id, &name), std::string("plugins")));
      }
    }
    if (harness.plugins) {
      return refuse(plugins_text(std::nullopt), with_step(table_steps(id), std::string("plugins")));
    }
  }
  const HarnessDescriptor* descriptor = find_harness_descriptor(id);
  if (descriptor == nullptr) {
    return refuse(unknown_harness_text(id), table_steps(id));  // refused earlier already
  }
  if (auto key = undeliverable_key(harness, *descriptor)) {
    return refuse(
        fmt::format(
            "bridlewick cannot deliver `{0}` for harness `{1}`: its config file has no mapping "
            "for it. Use `[harness.{1}.settings]` if the harness has a config file (the harnesses "
            "with one: {2}), or `[harness.{1}] args` for flag-based harnesses",
            *key, id, list_settings_file_harness_ids()),
        with_step(table_steps(id), std::string(*key)));
  }
  // Runs after the delivery test, so a key that the harness cannot carry is refused for that
  // reason, whatever its shape.
  if (auto key = misshapen_key(harness)) {
    return refuse(
        fmt::format("`{0}` for harness `{1}` must be a table (e.g. `[harness.{1}.{0}]`)", *key, id),
        with_step(table_steps(id), std::string(*key)));
  }
  for (const auto& [name, variant] : harness.variant) {
    if (auto key = undeliverable_key(variant, *descriptor)) {
      return refuse(
          fmt::format("bridlewick cannot deliver `{}` for harness variant `{}:{}`", *key, id, name),
          with_step(table_steps(id, &name), std::string(*key)));
    }
    if (auto key = misshapen_key(variant)) {
      return refuse(fmt::format("`{}` for harness variant `{}:{}` must be a table", *key, id, name),
                    with_step(table_steps(id, &name), std::string(*key)));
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

// The first name of `map` that is none, at its key under `at`.
Refusal first_bad_env_name(const StringMap& map, std::string_view where, const Steps& at) {
  // Stops at the first bad name in the map's own order. Only keys are tested; values may hold
  // anything as far as this check goes.
  for (const auto& [name, value] : map) {
    if (!is_env_var_name(name)) return refuse(bad_env_name_text(name, where), with_step(at, name));
  }
  return std::nullopt;
}

// An `env_from` entry maps the variable the tool gets to the name of another variable, one of
// the driver's own environment, whose value is the folder. An entry written as a variable and
// its folder is the likely slip, so its refusal says how the entry reads.
Refusal check_env_from(const VariantConfig& variant, const std::string& section, const Steps& at) {
  const std::string where = fmt::format("`{} env_from`", section);
  // The keys are checked first, so the loop below can take each `name` as valid and use it in the
  // suggested `WORK_` variable.
  if (auto refusal = first_bad_env_name(variant.env_from, where, at)) return refusal;
  for (const auto& [name, source] : variant.env_from) {
    // Only the spelling is tested, not whether the variable exists. A value of `/srv/data` is
    // refused because `/` cannot start a name, while `data` passes as a name.
    if (is_env_var_name(source)) continue;
    return refuse(
        fmt::format(
            "{} maps `{}` to `{}`, which is no variable name: an `env_from` entry names, as its "
            "value, another variable of bridlewick's environment whose value is the folder (`{} = "
            "\"WORK_{}\"` with WORK_{} set to the folder); to give the folder itself, set `{}` "
            "under `env`",
            where, name, source, name, name, name, name),
        with_step(at, name));
  }
  return std::nullopt;
}

Refusal check_env_names(const FileConfig& config) {
  // The top-level `env` comes first, then the `env` of each harness, then the variants.
  if (auto refusal = first_bad_env_name(config.env, "`env`", {std::string("env")})) {
    return refusal;
  }
  for (const auto& [id, harness] : config.harness) {
    const std::string section = format_harness_section_key(id, std::nullopt);
    if (auto refusal = first_bad_env_name(harness.env, fmt::format("`{} env`", section),
                                          with_step(table_steps(id), std::string("env")))) {
      return refusal;
    }
  }
  // A second pass over the harnesses, so that each harness-level `env` is checked before the first
  // variant's.
  for (const auto& [id, harness] : config.harness) {
    for (const auto& [name, variant] : harness.variant) {
      const std::string section = format_harness_section_key(id, name);
      const Steps at = table_steps(id, &name);
      if (auto refusal = first_bad_env_name(variant.env, fmt::format("`{} env`", section),
                                            with_step(at, std::string("env")))) {
        return refusal;
      }
      // `env_from` follows `env` within the same variant, so a bad name in `env` is the one
      // reported when both have one.
      if (auto refusal =
              check_env_from(variant, section, with_step(at, std::string("env_from")))) {
        return refusal;
      }
    }
  }
  return std::nullopt;
}

Refusal check_selection_variants(const FileConfig& config) {
  for (const auto& [key, list] : selection_lists(config)) {
    if (!*list) continue;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      auto split = split_variant_selector((**list)[i]);
      // An entry without a variant part passes here, because its base was already looked up by
      // check_selection_ids.
      if (!split) continue;
      if (auto checked = check_variant_name(split->second); !checked) {
        return refuse(std::move(checked.error()), {std::string(key), i});
      }
    }
  }
  return std::nullopt;
}

// The unapplied keys one harness or variant table sets, in declaration order.
void add_table_keys(const SharedTableConfig& table, std::string_view section,
                    std::vector<std::string>& out) {
  // These are the same four keys, in the same order, as in undeliverable_key; here it matters only
  // whether they are set, not whether a file could carry them.
  const std::array<std::pair<std::string_view, bool>, 4> keys = {{
      {"allowed_tools", table.allowed_tools.has_value()},
      {"denied_tools", table.denied_tools.has_value()},
      {"hooks", table.hooks.has_value()},
      {"settings", table.settings.has_value()},
  }};
  for (const auto& [key, set] : keys) {
    if (!set) continue;
    std::string named = fmt::format("`{} {}`", section, key);
    // Identities can share a harness table: `codex` and `codex:work` both bring in the keys of
    // `[harness.codex]`. The search keeps the first mention, so the order of discovery is
    // preserved and no key is listed twice.
    if (std::find(out.begin(), out.end(), named) == out.end()) out.push_back(std::move(named));
  }
}

}  // namespace

std::optional<ConfigRefusal> check_file_config(const FileConfig& config) {
  if (auto refusal = check_env_files(config)) return refusal;
  // Holds only for an explicit true, so `all = false` beside `harnesses` passes, and so does
  // either key alone.
  if (config.all == true && config.harnesses) {
    return refuse("`all = true` and `harnesses` are mutually exclusive", {std::string("all")});
  }
  if (auto refusal = check_selection_ids(config)) return refusal;
  if (auto refusal = check_bins(config)) return refusal;
  if (auto refusal = check_hooks(config)) return refusal;
  // Comes after check_selection_ids, which has already looked up each table's id, so the
  // descriptor lookup inside check_harness_table is expected to succeed.
  for (const auto& [id, harness] : config.harness) {
    if (auto refusal = check_harness_table(id, harness)) return refusal;
  }
  if (auto refusal = check_env_names(config)) return refusal;
  return check_selection_variants(config);
}

std::optional<std::string> validate_file_config(const FileConfig& config) {
  auto refusal = check_file_config(config);
  if (!refusal) return std::nullopt;
  // The steps are dropped here; a caller that needs the place of the refusal has to use
  // check_file_config.
  return std::move(refusal->text);
}

// Writes the section heading as it stands in the file: `codex` with variant `work` gives
// `[harness.codex.variant.work]`, and without a variant `[harness.codex]`.
std::string format_harness_section_key(std::string_view id,
                                       std::optional<std::string_view> variant) {
  if (variant) return fmt::format("[harness.{}.variant.{}]", id, *variant);
  return fmt::format("[harness.{}]", id);
}

bool is_env_var_name(std::string_view text) {
  auto head = [](char c) { return base::is_ascii_lower(c) || base::is_ascii_upper(c) || c == '_'; };
  // The empty test must come before front(), which is undefined on an empty view. It also makes
  // substr(1) below valid.
  if (text.empty() || !head(text.front())) return false;
  for (char c : text.substr(1)) {
    // Digits are accepted only after the first character: `_A1` passes, `1A` already failed above,
    // and `A-B` fails here at the dash.
    if (!head(c) && !base::is_ascii_digit(c)) return false;
  }
  return true;
}

// Lists the top-level keys first, then, for each identity in the order given, the keys of its
// harness table and those of its variant table. A harness table that no identity belongs to is not
// looked at.
std::vector<std::string> unapplied_keys(const FileConfig& config,
                                        std::span<const std::string> identities) {
  std::vector<std::string> out;
  if (config.allowed_tools) out.emplace_back("`allowed_tools`");
  if (config.denied_tools) out.emplace_back("`denied_tools`");
  // An empty top-level list is not reported, whereas add_table_keys reports a table's `hooks` as
  // soon as it is set.
  if (config.hooks && !config.hooks->empty()) out.emplace_back("`[[hooks]]`");
  for (const std::string& identity : identities) {
    const std::string id(identity_base(identity));
    const auto harness = config.harness.find(id);
    // An identity can be in use without any table in the configuration, and then has nothing to
    // list.
    if (harness == config.harness.end()) continue;
    // The harness table's keys are added even when the identity is a variant, ahead of the
    // variant's own.
    add_table_keys(harness->second, format_harness_section_key(id, std::nullopt), out);
    const std::optional<std::string> variant = split_identity_variant(identity);
    if (!variant) continue;
    const auto table = harness->second.variant.find(*variant);
    // A variant without a table of its own adds nothing beyond the harness keys already listed.
    if (table == harness->second.variant.end()) continue;
    add_table_keys(table->second, format_harness_section_key(id, *variant), out);
  }
  return out;
}

}  // namespace bridlewick
