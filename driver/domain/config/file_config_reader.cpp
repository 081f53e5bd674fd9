// A TOML configuration text to its layer record: the typing of every table and key, and the
// rendering of a fault at its line and column.
#include "driver/domain/config/file_config_reader.hpp"

#include <limits>

#include "base/error/try.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/harness_tables_reader.hpp"
#include "driver/domain/config/toml_typing.hpp"

namespace bridlewick {

namespace {

using base::TomlValue;
using Status = ConfigStatus;

template <class E, std::size_t N>
Status assign_enum(std::optional<E>& field, const TomlValue& v,
                   const std::array<std::string_view, N>& names) {
  auto index = BASE_TRY(read_toml_enum(v, names));
  field = static_cast<E>(index);
  return {};
}

Status read_extends(FileConfig& out, const TomlValue& v) {
  auto text = BASE_TRY(read_toml_string(v));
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
      const TomlValue* at = v.find(key);
      return std::unexpected(toml_error_at(at != nullptr ? *at : v, std::move(*error)));
    }
  }
  out.history_labels = HistoryLabels(map.begin(), map.end());
  return {};
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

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
      return assign_plain(out.env, read_toml_string_map(v));
    case 27:
      return assign_plain(out.harness, deserialize_harness_map(v));
    default:
      return {};
  }
}

}  // namespace

ConfigReadResult<FileConfig> file_config_from_table(const TomlValue& root) {
  FileConfig out;
  const auto* table = root.as_table();
  if (table == nullptr) return std::unexpected(toml_type_error(root, "struct FileConfig"));
  static_assert(kFileConfigKeys.size() <= kMaxRecordKeys);
  BASE_TRY_VOID(read_table_keys(
      *table, kFileConfigKeys,
      [&](std::size_t index, const TomlValue& v) { return set_field(out, index, v); }));
  return out;
}

std::expected<FileConfig, std::string> parse_file_config(std::string_view text) {
  auto document = base::parse_toml(text);
  if (!document) return std::unexpected(base::render_toml_error(document.error(), text));
  auto config = file_config_from_table(document->root);
  if (!config) {
    ConfigReadError& error = config.error();
    std::size_t offset = error.span ? error.span->begin : 0;
    base::TomlError located =
        base::toml_error_at(text, offset, std::move(error.message), std::move(error.path));
    return std::unexpected(base::render_toml_error(located, text));
  }
  if (auto refusal = validate_file_config(*config)) return std::unexpected(std::move(*refusal));
  return std::move(*config);
}

void anchor_relative_bins(FileConfig& config, const std::filesystem::path& folder) {
  if (folder.empty()) return;
  auto anchor = [&](std::optional<std::string>& bin) {
    if (!bin || bin->find('/') == std::string::npos || bin->starts_with('/') ||
        bin->starts_with('~')) {
      return;
    }
    bin = (folder / *bin).lexically_normal().string();
  };
  for (auto& [id, harness] : config.harness) {
    anchor(harness.bin);
    for (auto& [name, variant] : harness.variant) anchor(variant.bin);
  }
}

}  // namespace bridlewick
