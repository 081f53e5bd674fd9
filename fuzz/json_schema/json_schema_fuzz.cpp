// libFuzzer target for the JSON Schema compiler and evaluator: the input's first JSON value is
// compiled as a schema (under a draft its length picks, for a schema that names none) and every
// value after it is checked against the schema, the numbers' texts kept as an answer's are. Both
// ways of checking agree, the violations, their messages and their locations keep to their
// bounds, and the budget keeps every check short. A schema that is one `pattern` gives a text the
// verdict of one RE2 search of the whole text, however the evaluator chose to read it.
// Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/schema/ecma_regex.hpp"
#include "base/schema/ecma_translation.hpp"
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

// The program one search of the whole text runs for a schema that is one `pattern`, if it is one
// RE2 compiles.
std::unique_ptr<re2::RE2> lone_pattern(const base::Json& schema) {
  if (!schema.is_object() || schema.size() != 1 || !schema.contains("pattern") ||
      !schema["pattern"].is_string()) {
    return nullptr;
  }
  auto translated = base::translate_ecma_regex(schema["pattern"].get<std::string>());
  if (!translated) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto whole = std::make_unique<re2::RE2>(*translated, options);
  if (!whole->ok()) return nullptr;
  return whole;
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
  const std::unique_ptr<re2::RE2> whole = lone_pattern(schema_json->value);
  for (std::size_t at = schema_json->end; !only_white_space_from(text, at);) {
    base::JsonNumberTexts numbers;
    auto instance =
        base::parse_json_value_at(text, at, base::JsonReadOptions{.number_texts = &numbers});
    if (!instance) break;
    at = instance->end;
    const auto violations = schema->validate(instance->value, &numbers);
    check(schema->is_valid(instance->value, &numbers) == violations.empty());
    check(violations.size() <= 100);
    if (whole && instance->value.is_string() &&
        (violations.empty() ||
         !violations[0].message.starts_with("the schema is too costly to apply"))) {
      check(violations.empty() ==
            re2::RE2::PartialMatch(instance->value.get_ref<const std::string&>(), *whole));
    }
    for (const auto& violation : violations) {
      check(!violation.message.empty() && base::is_valid_utf8(violation.message));
      check(base::utf8_char_count(violation.message) <= 1000);
      check(base::utf8_char_count(violation.instance_location) <= 1000);
    }
  }
  return 0;
}
