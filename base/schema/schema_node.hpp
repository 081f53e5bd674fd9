#pragma once

// The compiled form of a schema, shared by the compiler that builds it and the evaluator that
// walks it. Internal to the schema module.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/schema/allowed_values.hpp"
#include "base/schema/decimal_multiple.hpp"
#include "base/schema/ecma_regex.hpp"
#include "base/schema/json_schema.hpp"

namespace base {

struct SchemaNode;

// A schema resource (a document's root or a subschema with its own `$id`): what the dynamic scope
// of `$dynamicRef` and `$recursiveRef` consults.
struct SchemaResource {
  std::string uri;
  const SchemaNode* root = nullptr;  // set when the root was compiled
  std::map<std::string, const SchemaNode*, std::less<>> dynamic_anchors;
  bool recursive_anchor = false;
};

// Bits of the `type` keyword.
enum SchemaType : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct PatternSchema {
  std::string pattern;
  EcmaRegex regex;
  const SchemaNode* schema = nullptr;
};

struct DependentRequired {
  std::string keyword;  // "dependentRequired", or "dependencies" as the older drafts call it
  std::string property;
  std::vector<std::string> required;
};

struct DependentSchema {
  std::string property;
  const SchemaNode* schema = nullptr;
};

// One compiled schema object or boolean schema. Keyword values that stay JSON (numbers, `enum`,
// `const`) point into the documents the compiled schema owns.
struct SchemaNode {
  std::string location;  // JSON pointer, "{uri}#" in front for a registered document
  SchemaDraft draft = SchemaDraft::draft2020_12;
  const SchemaResource* resource = nullptr;
  std::optional<bool> constant;  // a boolean schema: true accepts all, false nothing

  // References.
  const SchemaNode* ref = nullptr;
  const SchemaNode* dynamic_ref = nullptr;
  std::string dynamic_anchor;  // the anchor a `$dynamicRef` looks up in the dynamic scope
  const SchemaNode* recursive_ref = nullptr;

  // Any instance.
  std::uint8_t types = 0;  // 0: no `type` keyword
  const Json* enum_values = nullptr;
  const Json* const_value = nullptr;
  AllowedValues enum_set;  // of `enum_values`, `const_value`
  AllowedValues const_set;
  std::vector<const SchemaNode*> all_of;
  std::vector<const SchemaNode*> any_of;
  std::vector<const SchemaNode*> one_of;
  const SchemaNode* not_schema = nullptr;
  const SchemaNode* if_schema = nullptr;
  const SchemaNode* then_schema = nullptr;
  const SchemaNode* else_schema = nullptr;

  // Numbers.
  const Json* minimum = nullptr;
  const Json* maximum = nullptr;
  const Json* exclusive_minimum = nullptr;
  const Json* exclusive_maximum = nullptr;
  const Json* multiple_of = nullptr;
  std::optional<NumberReadings> multiple_of_readings;
  std::string multiple_of_text;  // as the schema's text wrote it, when the reader kept it

  // Strings.
  std::optional<std::size_t> min_length;
  std::optional<std::size_t> max_length;
  std::optional<PatternSchema> pattern;  // `schema` unused

  // Arrays: `prefix_items` are positional (`prefixItems`, or an array `items` before 2020-12);
  // `rest_items` covers every later item (`items`, or `additionalItems` after an array `items`).
  std::vector<const SchemaNode*> prefix_items;
  const SchemaNode* rest_items = nullptr;
  std::string rest_items_keyword;
  std::optional<std::size_t> min_items;
  std::optional<std::size_t> max_items;
  bool unique_items = false;
  const SchemaNode* contains = nullptr;
  std::optional<std::size_t> min_contains;
  std::optional<std::size_t> max_contains;
  const SchemaNode* unevaluated_items = nullptr;

  // Objects.
  std::map<std::string, const SchemaNode*, std::less<>> properties;
  std::vector<PatternSchema> pattern_properties;
  const SchemaNode* additional_properties = nullptr;
  std::vector<std::string> required;
  std::optional<std::size_t> min_properties;
  std::optional<std::size_t> max_properties;
  std::vector<DependentRequired> dependent_required;
  std::vector<DependentSchema> dependent_schemas;
  const SchemaNode* property_names = nullptr;
  const SchemaNode* unevaluated_properties = nullptr;
};

struct CompiledSchemaData {
  std::vector<std::shared_ptr<const Json>> documents;
  std::deque<SchemaNode> nodes;
  std::deque<SchemaResource> resources;
  const SchemaNode* root = nullptr;
  SchemaDraft draft = SchemaDraft::draft2020_12;
};

// Builds the compiled form of `schema` (compile_json_schema's work).
std::expected<std::shared_ptr<const CompiledSchemaData>, SchemaCompileError> build_compiled_schema(
    const Json& schema, const SchemaCompileOptions& options);

// Applies a compiled schema to an instance, whose kept number texts are `numbers` (may be null);
// violations go to `violations` when it is not null (otherwise evaluation stops at the first
// failure), and what the check spent to `work` when it is not null. True when the instance is
// valid.
bool evaluate_compiled_schema(const CompiledSchemaData& data, const Json& instance,
                              const JsonNumberTexts* numbers,
                              std::vector<SchemaViolation>* violations,
                              SchemaCheckWork* work = nullptr);

// JSON Schema equality: numbers by value (1 equals 1.0), objects regardless of member order.
bool schema_json_equal(const Json& a, const Json& b);

}  // namespace base
