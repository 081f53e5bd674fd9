// Typing of the `[harness.*]` tables, their variants and `[[hooks]]` entries, in table form or
// in positional form.
#include "driver/domain/config/harness_tables_reader.hpp"

#include <limits>
#include <span>

#include <fmt/format.h>

#include "driver/domain/config/toml_typing.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "base/record/record_messages.hpp"
#include "base/error/try.hpp"

namespace bridlewick {

namespace {

using base::TomlValue;
using Status = ConfigStatus;

// Fields 0..8 are the same in harness and variant tables.
template <class R>
Status set_common_field(R& out, std::size_t index, const TomlValue& v) {
  // The index is a position in the shape's key list and serves both forms: read_table_keys finds
  // it by key name, and the array form counts it up. Moving a key in the list therefore means
  // renumbering its case here.
  switch (index) {
    case 0:
      return assign(out.model, read_toml_string(v));
    case 1:
      return assign(out.reasoning, read_toml_string(v));
    case 2:
      return assign(out.bin, read_toml_string(v));
    case 3:
      return assign(out.args, read_toml_string_list(v));
    case 4:
      return assign(out.plugins, read_toml_bool(v));
    case 5:
      return assign(out.allowed_tools, read_toml_string_list(v));
    case 6:
      return assign(out.denied_tools, read_toml_string_list(v));
    case 7:
      // Hooks and settings are kept as raw TOML of any kind, so these two cases cannot fail.
      out.hooks = TomlAny{v};
      return {};
    case 8:
      out.settings = TomlAny{v};
      return {};
    default:
      return {};
  }
}

// Field 10 recurses into the variant tables, so a fault deep in a variant comes back through here
// with its own span and path. Numbers without a case here fall through to the shared fields.
Status set_harness_field(HarnessConfig& out, std::size_t index, const TomlValue& v) {
  switch (index) {
    case 9:
      return assign_plain(out.env, read_toml_string_map(v));
    case 10:
      return assign_plain(out.variant, deserialize_variant_map(v));
    default:
      return set_common_field(out, index, v);
  }
}

// From 9 on the numbering is the variant's own: 10 is env_file here but the variant map in a
// harness table.
Status set_variant_field(VariantConfig& out, std::size_t index, const TomlValue& v) {
  switch (index) {
    case 9:
      return assign_plain(out.env, read_toml_string_map(v));
    case 10:
      return assign(out.env_file, read_toml_string(v));
    case 11:
      return assign_plain(out.env_from, read_toml_string_map(v));
    case 12:
      return assign_plain(out.unset_env, read_toml_string_list(v));
    default:
      return set_common_field(out, index, v);
  }
}

// The command is a plain field because kHookShape requires it; the others are optional and stay
// unset when a table omits them.
Status set_hook_field(HookEntry& out, std::size_t index, const TomlValue& v) {
  switch (index) {
    case 0:
      return assign_plain(out.command, read_toml_string(v));
    case 1:
      return assign(out.matcher, read_toml_string(v));
    case 2:
      return assign(out.timeout, deserialize_timeout(v));
    case 3:
      return assign(out.plugin_name, read_toml_string(v));
    case 4:
      return assign(out.harnesses, read_toml_string_list(v));
    default:
      return {};
  }
}

struct StructShape {
  std::span<const std::string_view> keys;
  std::string_view name;                   // "HarnessConfig"
  std::span<const std::size_t> defaulted;  // positions that may be left off an array
  std::optional<std::size_t> required;     // a key a table must hold
};

bool contains(std::span<const std::size_t> set, std::size_t index) {
  for (std::size_t i : set) {
    if (i == index) return true;
  }
  return false;
}

// Reads one record in either form. A table may omit any key except the required one, while an
// array must reach each position that is not listed as defaulted. The first fault ends the read
// and the half-filled record is dropped.
template <class R, class Setter>
ConfigReadResult<R> read_struct(const TomlValue& value, const StructShape& shape, Setter set) {
  R out{};
  if (const auto* table = value.as_table()) {
    auto seen = BASE_TRY(read_table_keys(*table, shape.keys, [&](std::size_t index, const TomlValue& v) {
      return set(out, index, v);
    }));
    // Reached only after all present keys were read, so a hook with a bad timeout and no command
    // reports the timeout. The error stands at the whole table, as there is no key to point at.
    if (shape.required && !seen.test(*shape.required)) {
      return std::unexpected(
          toml_error_at(value, base::missing_field_message(shape.keys[*shape.required])));
    }
    return out;
  }
  if (const auto* items = value.as_array()) {
    // For example, a harness array of four elements fills 0 to 3 and is refused at position 4,
    // which has no default. With nine elements it fills 0 to 8 and leaves env and variant empty.
    for (std::size_t i = 0; i < shape.keys.size(); ++i) {
      if (i < items->size()) {
        BASE_TRY_VOID(set(out, i, (*items)[i]));
      } else if (!contains(shape.defaulted, i)) {
        return std::unexpected(toml_error_at(
            value, base::invalid_length_message(i, fmt::format("struct {} with {} elements",
                                                               shape.name, shape.keys.size()))));
      }
    }
    return out;
  }
  return std::unexpected(toml_type_error(value, fmt::format("struct {}", shape.name)));
}

// These are env and variant, numbered as in set_harness_field; the two must change together.
constexpr std::size_t kHarnessDefaulted[] = {9, 10};
// These are env, env_from and unset_env. Position 10, env_file, is not among them, so an array of
// nine elements passes over 9 and is refused at 10; eleven elements are the fewest accepted.
constexpr std::size_t kVariantDefaulted[] = {9, 11, 12};

const StructShape kHarnessShape{kHarnessConfigKeys, "HarnessConfig", kHarnessDefaulted,
                                std::nullopt};
const StructShape kVariantShape{kVariantConfigKeys, "VariantConfig", kVariantDefaulted,
                                std::nullopt};
// Nothing is defaulted, so the array form must give each position, even fields a table may omit.
// Key 0, the command, is what a table must hold.
const StructShape kHookShape{kHookEntryKeys, "HookEntry", {}, 0};

}  // namespace

ConfigReadResult<HarnessConfig> deserialize_harness_config(const TomlValue& value) {
  return read_struct<HarnessConfig>(value, kHarnessShape, set_harness_field);
}

ConfigReadResult<VariantConfig> deserialize_variant_config(const TomlValue& value) {
  return read_struct<VariantConfig>(value, kVariantShape, set_variant_field);
}

ConfigReadResult<HookEntry> deserialize_hook_entry(const TomlValue& value) {
  return read_struct<HookEntry>(value, kHookShape, set_hook_field);
}

// The index maps each id to its position in the entries, so ids are read in byte order rather than
// in the order written.
ConfigReadResult<std::map<std::string, HarnessConfig>> deserialize_harness_map(
    const TomlValue& value) {
  const auto* table = value.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(value, "a map"));
  std::map<std::string, HarnessConfig> out;
  for (const auto& [id, position] : table->index) {
    auto config = BASE_TRY(deserialize_harness_config(table->entries[position].value));
    out.emplace(id, std::move(config));
  }
  return out;
}

ConfigReadResult<std::map<std::string, VariantConfig>> deserialize_variant_map(
    const TomlValue& value) {
  const auto* table = value.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(value, "a map"));
  std::map<std::string, VariantConfig> out;
  for (const auto& [name, position] : table->index) {
    const base::TomlEntry& entry = table->entries[position];
    // The name is checked before its table is read, so a bad name is reported even when the table
    // under it is faulty too. The error carries the key's span, since the name and not the value
    // is at fault.
    if (auto checked = check_variant_name(name); !checked) {
      return std::unexpected(
          ConfigReadError{std::move(checked.error()), entry.key_span, entry.value.path});
    }
    auto config = BASE_TRY(deserialize_variant_config(entry.value));
    out.emplace(name, std::move(config));
  }
  return out;
}

// Entries keep the order written. A single table in place of the list is refused, not taken as a
// list of one.
ConfigReadResult<std::vector<HookEntry>> deserialize_hook_entries(const TomlValue& value) {
  const auto* items = value.as_array();
  if (items == nullptr) return std::unexpected(toml_type_error(value, "a sequence"));
  std::vector<HookEntry> out;
  out.reserve(items->size());
  for (const TomlValue& item : *items) {
    auto entry = BASE_TRY(deserialize_hook_entry(item));
    out.push_back(std::move(entry));
  }
  return out;
}

// With the limit at the top of the range, only a value of another kind or an integer outside 64
// unsigned bits, such as -1, is refused.
ConfigReadResult<std::uint64_t> deserialize_timeout(const TomlValue& value) {
  return read_toml_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

}  // namespace bridlewick
