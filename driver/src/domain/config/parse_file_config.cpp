/*
 * Takes TOML text through parsing, reading into a record and validation; the first stage to fail
 * ends the work, and its message is returned as the error.
 */
#include "driver/domain/config/parse_file_config.hpp"

#include "driver/domain/config/config_validation.hpp"
#include "driver/domain/config/file_config_reader.hpp"
#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"

namespace bridlewick {

std::expected<FileConfig, std::string> parse_file_config(std::string_view text) {
  auto document = base::parse_toml(text);
  if (!document) return std::unexpected(base::render_toml_error(document.error(), text));
  auto config = file_config_from_table(document->root);
  if (!config) {
    ConfigReadError& error = config.error();
    // A fault without a span is placed at offset 0, the start of the text.
    std::size_t offset = error.span ? error.span->begin : 0;
    base::TomlError located =
        base::toml_error_at(text, offset, std::move(error.message), std::move(error.path));
    return std::unexpected(base::render_toml_error(located, text));
  }
  // Needs the complete record, so it comes last; its refusal is passed on as it stands, with no
  // position added.
  if (auto refusal = validate_file_config(*config)) return std::unexpected(std::move(*refusal));
  return std::move(*config);
}

}  // namespace bridlewick
