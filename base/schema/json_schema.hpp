#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_number_texts.hpp"
#include "base/json/json_writer.hpp"

namespace base {

// The JSON Schema versions a schema may declare in `$schema`.
enum class SchemaDraft { draft4, draft6, draft7, draft2019_09, draft2020_12 };

// The draft a `$schema` value names: the official meta-schema URIs of the five drafts, with or
// without "https", a trailing "#" or a trailing empty fragment. Anything else is not a draft.
std::optional<SchemaDraft> schema_draft_of_uri(std::string_view uri);

// Documents that a schema's `$ref` may reach besides the schema itself, each under the absolute
// URI it is known by. Nothing is ever fetched: a reference to a document that is neither the
// schema nor registered here is an error at compile time. Embedded resources (`$id` inside a
// registered document) are found as well.
class SchemaRegistry {
 public:
  // Registers `document` under `uri` (absolute; a fragment is dropped). A later document under the
  // same URI replaces the earlier one.
  void add(std::string_view uri, Json document);

  // The document registered under `uri` (fragment ignored), or null.
  const Json* find(std::string_view uri) const;

  // Every registered URI with its document, in URI order.
  const std::map<std::string, std::shared_ptr<const Json>, std::less<>>& documents() const {
    return documents_;
  }

 private:
  std::map<std::string, std::shared_ptr<const Json>, std::less<>> documents_;
};

struct SchemaCompileOptions {
  // Documents that references may reach; may be null. Only read during compilation: the compiled
  // schema keeps what it needs.
  const SchemaRegistry* registry = nullptr;
  // The draft of a schema (or a registered document) without `$schema`.
  SchemaDraft default_draft = SchemaDraft::draft2020_12;
  // The base URI of the schema when it declares no `$id`. Relative references of the schema
  // resolve against it; registered documents are reached through absolute URIs.
  std::string base_uri;
  // The texts the reader kept of the schema's numbers (JsonReadOptions::number_texts), so that a
  // `multipleOf` is read as its text wrote it; may be null. Only read during compilation.
  const JsonNumberTexts* number_texts = nullptr;
};

// Why a schema cannot be compiled: `location` is the JSON pointer of the offending part (prefixed
// with its document's URI and "#" when it lies in a registered document), `cause` what is wrong.
struct SchemaCompileError {
  std::string location;
  std::string cause;

  // "{cause}" for the schema's root, else "at `{location}`: {cause}".
  std::string render() const;
};

// One way an instance fails a schema.
struct SchemaViolation {
  // JSON pointer of the failing part of the instance ("" for the whole instance).
  std::string instance_location;
  // JSON pointer of the schema keyword that failed, within its document (prefixed with the
  // document's URI and "#" for a registered document).
  std::string keyword_location;
  // What is wrong, in a sentence without the location: "expected integer, found string".
  std::string message;

  // "{message}" for the whole instance, else "at `{instance_location}`: {message}".
  std::string render() const;
};

// What one check of an instance spent (see JsonSchema::validate), in units of work of about the
// time RE2's fast engine takes to read a byte, and the most the instance allowed it.
struct SchemaCheckWork {
  std::size_t spent = 0;
  std::size_t budget = 0;
  // What gathering the violations of an answer found invalid may spend beyond the budget: `spent`
  // is at most `budget + gathering`.
  std::size_t gathering = 0;
};

struct CompiledSchemaData;

// A schema compiled once and applied to many instances. Copies share the compiled form; `validate`
// is const and safe to call from several threads at once.
//
//   auto schema = compile_json_schema(schema_json);
//   if (!schema) return schema.error().render();
//   for (const SchemaViolation& v : schema->validate(instance)) log(v.render());
class JsonSchema {
 public:
  explicit JsonSchema(std::shared_ptr<const CompiledSchemaData> data);

  // The violations of `instance`, in schema order (empty: valid), the first 100 of them. A
  // failing `anyOf`, `oneOf`, `not`, `contains` or `propertyNames` counts as one violation at its
  // own location; for `anyOf` and `oneOf` its message says why each branch failed. Messages and
  // locations are cut to 1000 characters (ending in "...") and each branch's part of a message to
  // 200. `numbers` holds the texts the reader kept of the instance's numbers (may be null), so
  // that `multipleOf` reads them as written (see NumberReadings).
  // The whole check, the violations gathered included, spends from one budget of work: a floor
  // that every answer may spend whatever its size (a few tenths of a second's work), or more for
  // a large answer, bought by its values and the bytes of the texts and names patterns read. Every
  // kind of work is charged at its measured cost as it is done: a node applied (a union's branch,
  // a `not`, a condition, a `contains` item alike), a member passed, a name looked up, the bytes a
  // keyword reads, a pattern's read by RE2 (the fast engine's bytes, the slower engine's places,
  // the states its automaton builds) or by counting (the places followed through each character).
  // Work already known to come that is more than is left (each item of an array, the least price
  // of the patterns that read every text) is refused before it starts; any other as soon as the
  // budget is spent. So any answer under 10 MB is judged or refused within about a second. A
  // message is made only for a violation that is kept, and gathering the violations of an answer
  // found invalid may spend a reserve of its own beyond the budget; where even that runs out, the
  // violations gathered by then are the answer's (or one saying it does not meet the schema): an
  // invalid answer is never refused for what its messages cost.
  // A check that cannot be completed gives its error as the one violation, wherever it arose
  // (inside `not` or a union branch too): a reference loop, nesting deeper than 512 levels, or a
  // schema that needs more than the budget for this instance ("the schema is too costly to apply
  // to this answer (...)"). `work`, when not null, is told what the check spent.
  std::vector<SchemaViolation> validate(const Json& instance,
                                        const JsonNumberTexts* numbers = nullptr,
                                        SchemaCheckWork* work = nullptr) const;

  // Whether `instance` meets the schema; stops at the first violation. False as well when the
  // check cannot be completed. Always `validate(instance, numbers).empty()`.
  bool is_valid(const Json& instance, const JsonNumberTexts* numbers = nullptr) const;

  // The draft the schema was compiled under.
  SchemaDraft draft() const;

 private:
  std::shared_ptr<const CompiledSchemaData> data_;
};

// Compiles `schema` under its own `$schema` (else `options.default_draft`). Fails on a schema of
// an unknown draft, a keyword whose value has the wrong shape, a reference that cannot be
// resolved, or a `pattern` that cannot be honoured. Never throws.
std::expected<JsonSchema, SchemaCompileError> compile_json_schema(
    const Json& schema, const SchemaCompileOptions& options = {});

}  // namespace base
