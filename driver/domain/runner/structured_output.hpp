#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/schema/json_schema.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/runner/child_turn_output.hpp"

namespace bridlewick {

// An answer schema compiled once per run: its compact text (what native harnesses receive and
// the retry note quotes), the validator, and the parsed value.
struct CompiledSchema {
  std::string text;
  base::JsonSchema validator;
  base::Json value;
};

// One extraction: the value found, and its errors (empty exactly when a value was found and it
// met the schema).
struct StructuredAnswer {
  std::optional<base::Json> value;
  std::vector<std::string> errors;
};

// The schema, or "schema is not valid JSON: {}" / "not a valid JSON Schema: {}". The schema's
// own `$schema` picks the draft; nothing outside it is ever fetched.
std::expected<CompiledSchema, std::string> compile_answer_schema(std::string_view schema_text);

// Every error the validator reports for the value, in its order; empty when valid. `numbers`
// are the texts the reader kept of the value's numbers, when it was read from a text.
std::vector<std::string> validate_against_schema(const CompiledSchema& schema,
                                                 const base::Json& value,
                                                 const base::JsonNumberTexts* numbers = nullptr);

// The answer of a turn: a native harness's `structured_output` member when it printed one,
// else the JSON value in its final text (whole, fenced, or the first embedded one).
StructuredAnswer extract_structured_output(const CompiledSchema& schema, bool native,
                                           std::string_view final_text,
                                           std::string_view stdout_text);

// The whole trimmed text when it is JSON, else the first fenced block's value, else the first
// embedded value of the text.
std::optional<base::Json> extract_json_value(std::string_view text);

// The one value read from the first "[" or "{" of the text; no later bracket is tried.
std::optional<base::Json> first_embedded_json(std::string_view text);

// The next invocation of a turn whose answer was missing or broke the schema, or none: only
// after an ok or nonzero turn that deferred no tool call, while `attempt` is at most `maximum`.
std::optional<HarnessCommand> build_schema_retry_invocation(const TurnSpec& spec,
                                                            const CompiledSchema& schema,
                                                            std::uint32_t attempt,
                                                            std::uint32_t maximum,
                                                            const ChildTurnOutput& output);

}  // namespace bridlewick
