// libFuzzer target for the TOML reader and editor: every text either reads, or fails with an
// error placed inside it; every text that reads can be edited along its own keys and reads back.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json/json.hpp"
#include "base/toml/toml_editor.hpp"
#include "base/toml/toml_json.hpp"
#include "base/toml/toml_parser.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto document = base::parse_toml(text);
  if (!document) {
    check(document.error().offset <= text.size());
    (void)base::render_toml_error(document.error(), text);
    return 0;
  }
  (void)base::toml_to_tagged_json(document->root);
  (void)base::toml_to_json(document->root)
      .dump(-1, ' ', false, base::Json::error_handler_t::replace);

  auto editor = base::TomlEditor::parse(text);
  check(editor.has_value() && editor->text() == text);
  // Edit along the paths the document already has: every edit must read back.
  const auto& entries = editor->root().as_table()->entries;
  if (entries.empty()) return 0;
  base::TomlKeyPath first{entries.front().key};
  base::TomlKeyPath last{entries.back().key};
  if (const auto* table = editor->find(last);
      table && table->is_table() && !table->as_table()->entries.empty()) {
    last.push_back(table->as_table()->entries.back().key);
  }
  (void)editor->set(last, base::make_toml_string("edited"));
  (void)editor->set({last.front(), "fuzz new key"},
                    base::make_toml_integer(base::TomlInteger::of(7)));
  (void)editor->remove(first);
  check(base::parse_toml(editor->text()).has_value());
  return 0;
}
