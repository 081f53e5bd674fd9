// A TOML configuration text to its layer record: the typing of every table and key, and the
// rendering of a fault at its line and column.
#include "driver/domain/config/file_config_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "driver/domain/config/bin_path.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/harness_tables_reader.hpp"
#include "driver/domain/config/toml_typing.hpp"

namespace bridlewick {

namespace {

using base::TomlValue;
using Status = ConfigStatus;

// The index of the matching name is cast straight to the enum, so the names must stand in the
// order of the enumerators, counted from 0. Reordering one without the other still compiles and
// stores the wrong mode.
template <class E, std::size_t N>
Status assign_enum(std::optional<E>& field, const TomlValue& v,
                   const std::array<std::string_view, N>& names) {
  auto index = BASE_TRY(read_toml_enum(v, names));
  field = static_cast<E>(index);
  return {};
}

Status read_extends(FileConfig& out, const TomlValue& v) {
  auto text = BASE_TRY(read_toml_string(v));
  // System calls take paths as C strings, which would end at an embedded NUL and name a different
  // file.
  if (text.empty() || text.find('\0') != std::string::npos) {
    return std::unexpected(toml_error_at(v, "`extends` must be a non-empty path without NUL"));
  }
  out.extends = std::filesystem::path(text);
  return {};
}

Status read_history_labels(FileConfig& out, const TomlValue& v) {
  auto map = BASE_TRY(read_toml_string_map(v));
  for (const auto& [key, value] : map) {
    if (auto error = check_history_label(key, value)) {
      // Looks the key up again in the TOML value, because the string map carries no positions. The
      // error then points at the label at fault, or at the whole value if the key is not found.
      const TomlValue* at = v.find(key);
      return std::unexpected(toml_error_at(at != nullptr ? *at : v, std::move(*error)));
    }
  }
  out.history_labels = HistoryLabels(map.begin(), map.end());
  return {};
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// `index` is a position in kFileConfigKeys: "timeout" stands at 10, so case 10 fills `timeout`. A
// key inserted in that array shifts every case after it. The compiler does not notice, as many
// neighbours share a type.
Status set_field(FileConfig& out, std::size_t index, const TomlValue& v) {
  switch (index) {
    case 0:
      return read_extends(out, v);
    case 1:
      return assign(out.all, read_toml_bool(v));
    case 2:
      return assign(out.harnesses, read_toml_string_list(v));
    case 3:
      return assign(out.exclude, read_toml_string_list(v));
    case 4:
      return assign(out.model, read_toml_string(v));
    case 5:
      return assign(out.models, read_toml_string_list(v));
    case 6:
      return assign(out.system, read_toml_string(v));
    case 7:
      return assign(out.reasoning, read_toml_string(v));
    case 8:
      return assign(out.bypass, read_toml_bool(v));
    case 9:
      return assign_enum(out.mode, v, kPermissionModeNames);
    case 10:
      return assign(out.timeout, read_toml_unsigned(v, kU64Max, "u64"));
    case 11:
      return assign_enum(out.output_format, v, kOutputFormatNames);
    case 12:
      return assign(out.stream, read_toml_bool(v));
    case 13:
      return assign(out.schema_file, read_toml_string(v));
    case 14:
      return assign(out.schema_max_retries, read_toml_unsigned(v, kU32Max, "u32"));
    case 15:
      return assign(out.server_overloaded_max_retries, read_toml_unsigned(v, kU32Max, "u32"));
    case 16:
      return assign(out.max_parallel, read_toml_unsigned(v, kU64Max, "usize"));
    case 17:
      return assign_enum(out.run_mode, v, kRunModeNames);
    case 18:
      return assign(out.require_available, read_toml_bool(v));
    case 19:
      return assign(out.history, read_toml_bool(v));
    case 20:
      return assign(out.history_dir, read_toml_string(v));
    case 21:
      return assign(out.history_pointer_file, read_toml_string(v));
    case 22:
      return read_history_labels(out, v);
    case 23:
      return assign(out.allowed_tools, read_toml_string_list(v));
    case 24:
      return assign(out.denied_tools, read_toml_string_list(v));
    case 25:
      return assign(out.hooks, deserialize_hook_entries(v));
    case 26:
      // `env` and `harness` are plain maps, not optionals, so an absent table and an empty one end
      // up the same.
      return assign_plain(out.env, read_toml_string_map(v));
    case 27:
      return assign_plain(out.harness, deserialize_harness_map(v));
    // The 28 keys use indexes 0 to 27. A key added to the array without a case here would be
    // accepted and its value dropped.
    default:
      return {};
  }
}

}  // namespace

// Settles types and shapes only; parse_file_config runs check_file_config on the result
// afterwards.
ConfigReadResult<FileConfig> file_config_from_table(const TomlValue& root) {
  FileConfig out;
  const auto* table = root.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(root, "struct FileConfig"));
  // Stops the build if the key list outgrows what a record may hold.
  static_assert(kFileConfigKeys.size() <= kMaxRecordKeys);
  BASE_TRY_VOID(read_table_keys(
      *table, kFileConfigKeys,
      [&](std::size_t index, const TomlValue& v) { return set_field(out, index, v); }));
  return out;
}

// `text` must be the one the error was located in, since the excerpt is cut from it.
ConfigFilePlace config_file_place(const base::TomlError& error, std::string_view text) {
  return ConfigFilePlace{error.line, error.column, base::toml_error_message(error),
                         base::toml_error_excerpt(error, text)};
}

// Walks the steps from the root and keeps the offset of the deepest one that was found. For
// "harness", "x", "bin" where table "x" has no "bin", the result is the offset of the key "x". It
// is none when there are no steps or the first one fails.
std::optional<std::size_t> offset_of_steps(const TomlValue& root,
                                           std::span<const ConfigStep> steps) {
  std::optional<std::size_t> offset;
  const TomlValue* at = &root;
  for (const ConfigStep& step : steps) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      const base::TomlTable* table = at->as_table();
      if (table == nullptr) break;
      const auto found = table->index.find(*key);
      if (found == table->index.end()) break;
      const base::TomlEntry& entry = table->entries[found->second];
      // A key step points at the key itself, while a list step points at the element, which has no
      // key.
      offset = entry.key_span.begin;
      at = &entry.value;
    } else {
      const base::TomlArray* items = at->as_array();
      const std::size_t index = std::get<std::size_t>(step);
      if (items == nullptr || index >= items->size()) break;
      at = &(*items)[index];
      offset = at->span.begin;
    }
  }
  return offset;
}

// Three stages, each needing the one before: syntax, then types, then the checks on the finished
// record. The first fault ends the read.
std::expected<FileConfig, ConfigTextFault> parse_file_config(std::string_view text) {
  const auto fault = [&](const base::TomlError& error) {
    return std::unexpected(
        ConfigTextFault{base::render_toml_error(error, text), config_file_place(error, text)});
  };
  auto document = base::parse_toml(text);
  if (!document) return fault(document.error());
  auto config = file_config_from_table(document->root);
  if (!config) {
    ConfigReadError& error = config.error();
    // A typing error without a span is shown at the start of the text.
    std::size_t offset = error.span ? error.span->begin : 0;
    return fault(
        base::toml_error_at(text, offset, std::move(error.message), std::move(error.path)));
  }
  if (auto refusal = check_file_config(*config)) {
    // The driver's words stay the refusal alone; the place is for a reader that shows it.
    ConfigTextFault out{refusal->text, std::nullopt};
    // Without an offset the refusal is still returned, only without a place.
    if (auto offset = offset_of_steps(document->root, refusal->at)) {
      out.place = config_file_place(base::toml_error_at(text, *offset, refusal->text), text);
    }
    return std::unexpected(std::move(out));
  }
  return std::move(*config);
}

// Rewrites each `bin` in place. On a refusal, those visited earlier are already rewritten, so the
// record should not be used further.
std::expected<void, std::string> anchor_bins(FileConfig& config,
                                             const std::filesystem::path& folder,
                                             std::optional<std::string_view> home) {
  auto anchor = [&](std::optional<std::string>& bin,
                    const std::string& section) -> std::expected<void, std::string> {
    if (!bin) return {};
    auto anchored = anchored_bin(*bin, folder, home);
    if (!anchored) {
      // `bin` is overwritten only on success, so the message can quote it as written.
      return std::unexpected(fmt::format(
          "`bin = \"{}\"` in `{}` names a program under your home folder, and HOME is not set",
          *bin, section));
    }
    bin = std::move(*anchored);
    return {};
  };
  // Maps iterate in key order and a harness comes before its own variants, so the same record
  // always gives the same first refusal.
  for (auto& [id, harness] : config.harness) {
    BASE_TRY_VOID(anchor(harness.bin, format_harness_section_key(id, std::nullopt)));
    for (auto& [name, variant] : harness.variant) {
      BASE_TRY_VOID(anchor(variant.bin, format_harness_section_key(id, name)));
    }
  }
  return {};
}

}  // namespace bridlewick
