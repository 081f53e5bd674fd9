// The public face of the schema validator: draft names, the registry of reachable documents,
// error rendering, and the compiled schema handle over the compiler and the evaluator.

#include "base/schema/json_schema.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/schema/schema_node.hpp"
#include "base/schema/schema_uri.hpp"

namespace base {

namespace {

// Turns `$schema` URIs into drafts, keeps the documents references may reach, and hands compiling
// and checking to build_compiled_schema and evaluate_compiled_schema. compile_json_schema wraps
// the compiled data in a JsonSchema, whose copies share it through a pointer to const. validate
// and is_valid run the same evaluator over that data and differ in whether they give it a list to
// fill.
struct DraftUri {
  std::string_view uri;  // without scheme, trailing "#" dropped
  SchemaDraft draft;
};

constexpr DraftUri kDraftUris[] = {
    {"json-schema.org/draft-04/schema", SchemaDraft::draft4},
    {"json-schema.org/draft-06/schema", SchemaDraft::draft6},
    {"json-schema.org/draft-07/schema", SchemaDraft::draft7},
    {"json-schema.org/draft/2019-09/schema", SchemaDraft::draft2019_09},
    {"json-schema.org/draft/2020-12/schema", SchemaDraft::draft2020_12},
};

}  // namespace

std::optional<SchemaDraft> schema_draft_of_uri(std::string_view uri) {
  if (uri.starts_with("https://")) {
    uri.remove_prefix(8);
  } else if (uri.starts_with("http://")) {
    uri.remove_prefix(7);
  } else {
    // A bare `json-schema.org/draft-07/schema` ends here, although it would equal a table row.
    return std::nullopt;
  }
  // Drops one `#` at most: `json-schema.org/draft-07/schema#` meets its row, while a URI with a
  // named fragment equals none.
  if (uri.ends_with('#')) uri.remove_suffix(1);
  for (const DraftUri& known : kDraftUris) {
    if (known.uri == uri) return known.draft;
  }
  return std::nullopt;
}

void SchemaRegistry::add(std::string_view uri, Json document) {
  // find cuts the fragment the same way; the two must stay in step, or lookups miss.
  const std::string key(split_fragment(uri).without_fragment);
  // Replacing an entry releases the registry's share of the old document, so a pointer find gave
  // earlier dangles unless another shared_ptr holds it.
  documents_[key] = std::make_shared<const Json>(std::move(document));
}

const Json* SchemaRegistry::find(std::string_view uri) const {
  const auto found = documents_.find(split_fragment(uri).without_fragment);
  return found == documents_.end() ? nullptr : found->second.get();
}

std::string SchemaCompileError::render() const {
  if (location.empty()) return cause;
  return fmt::format("at `{}`: {}", location, cause);
}

std::string SchemaViolation::render() const {
  if (instance_location.empty()) return message;
  return fmt::format("at `{}`: {}", instance_location, message);
}

// `data` must not be null, since validate, is_valid and draft dereference it unchecked.
JsonSchema::JsonSchema(std::shared_ptr<const CompiledSchemaData> data) : data_(std::move(data)) {}

std::vector<SchemaViolation> JsonSchema::validate(const Json& instance,
                                                  const JsonNumberTexts* numbers,
                                                  SchemaCheckWork* work) const {
  std::vector<SchemaViolation> violations;
  evaluate_compiled_schema(*data_, instance, numbers, &violations, work);
  return violations;
}

bool JsonSchema::is_valid(const Json& instance, const JsonNumberTexts* numbers) const {
  return evaluate_compiled_schema(*data_, instance, numbers, nullptr);
}

SchemaDraft JsonSchema::draft() const {
  return data_->draft;
}

std::expected<JsonSchema, SchemaCompileError> compile_json_schema(
    const Json& schema, const SchemaCompileOptions& options) {
  auto data = build_compiled_schema(schema, options);
  if (!data) return std::unexpected(std::move(data.error()));
  return JsonSchema(std::move(*data));
}

}  // namespace base
