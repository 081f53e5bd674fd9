// libFuzzer target for the JSON Schema compiler and evaluator: the input's first JSON value is
// compiled as a schema (under a draft its length picks, for a schema that names none) and every
// value after it is checked against the schema, the numbers' texts kept as an answer's are. Both
// ways of checking agree, the violations, their messages and their locations keep to their
// bounds, and the budget keeps every check short.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/schema/json_schema.hpp"
#include "base/text/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool only_white_space_from(std::string_view text, std::size_t at) {
  for (; at < text.size(); ++at) {
    if (!base::is_json_white_space(text[at])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::JsonNumberTexts schema_numbers;
  auto schema_json =
      base::parse_json_value_at(text, 0, base::JsonReadOptions{.number_texts = &schema_numbers});
  if (!schema_json) return 0;
  base::SchemaCompileOptions options;
  options.default_draft = static_cast<base::SchemaDraft>(size % 5);
  options.number_texts = &schema_numbers;
  auto schema = base::compile_json_schema(schema_json->value, options);
  if (!schema) {
    check(!schema.error().render().empty());
    return 0;
  }
  for (std::size_t at = schema_json->end; !only_white_space_from(text, at);) {
    base::JsonNumberTexts numbers;
    auto instance =
        base::parse_json_value_at(text, at, base::JsonReadOptions{.number_texts = &numbers});
    if (!instance) break;
    at = instance->end;
    const auto violations = schema->validate(instance->value, &numbers);
    check(schema->is_valid(instance->value, &numbers) == violations.empty());
    check(violations.size() <= 100);
    for (const auto& violation : violations) {
      check(!violation.message.empty() && base::is_valid_utf8(violation.message));
      check(base::utf8_char_count(violation.message) <= 1000);
      check(base::utf8_char_count(violation.instance_location) <= 1000);
    }
  }
  return 0;
}
