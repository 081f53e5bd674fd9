#pragma once

#include <expected>
#include <string>

#include "base/toml/toml_error.hpp"
#include "base/toml/toml_parser.hpp"
#include "base/toml/toml_value.hpp"

namespace base {

// A TOML document that is changed in place: every edit replaces only the bytes of the values,
// keys or sections it touches, so comments, blank lines, key order and quoting elsewhere stay
// exactly as written, and a document that was not edited renders back byte for byte. After each
// edit the text is read again, so `root()` always describes the current text with its spans.
class TomlEditor {
 public:
  static std::expected<TomlEditor, TomlError> parse(std::string text);

  // The document as it reads now.
  const std::string& text() const { return text_; }
  const TomlValue& root() const { return document_.root; }
  const TomlDocument& document() const { return document_; }
  // Descends through tables only (not through arrays); null when absent.
  const TomlValue* find(const TomlKeyPath& path) const { return root().find_path(path); }

  // Sets the value at `path`, written in its default form. An existing scalar, array or inline
  // table has only its value text replaced; an existing standard table or array of tables is
  // removed first. A missing key is added after the last key of its table; a missing table is
  // made as a [header] section at the end of the document (so its missing ancestors stay
  // implicit), or as a dotted key inside an inline table. Fails when a step of the path holds
  // something other than a table.
  std::expected<void, std::string> set(const TomlKeyPath& path, const TomlValue& value);

  // Removes the key or table at `path` with everything under it: its key/value lines, its
  // [header] sections and those of its sub-tables, or its member of an inline table. Returns
  // false when nothing is there.
  std::expected<bool, std::string> remove(const TomlKeyPath& path);

  // Makes sure a table exists at `path`, adding an empty [header] section when it is missing.
  std::expected<void, std::string> ensure_table(const TomlKeyPath& path);

 private:
  TomlEditor(std::string text, TomlDocument document)
      : text_(std::move(text)), document_(std::move(document)) {}

  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string replacement;
  };
  // Applies non-overlapping edits and reads the result again; nothing changes when it fails.
  std::expected<void, std::string> apply(std::vector<Edit> edits);
  std::expected<void, std::string> insert(const TomlKeyPath& path, const TomlValue& value);
  std::expected<void, std::string> append_section(const TomlKeyPath& header, std::string body);
  std::expected<bool, std::string> remove_inline_member(const TomlKeyPath& path);

  std::string text_;
  TomlDocument document_;
};

}  // namespace base
