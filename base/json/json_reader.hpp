#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_number_texts.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/source_tree.hpp"

namespace base {

// How strictly a text is read. The defaults suit reports read from other programs; configuration
// readers ask for `refuse_duplicate_keys`:
//   parse_json(text)                                                   later key wins
//   parse_json(text, JsonReadOptions{.refuse_duplicate_keys = true})   a repeated key is an error
struct JsonReadOptions {
  // A key met twice in one object fails with "duplicate field `{key}`". When false the later
  // value replaces the earlier one, at the earlier key's position.
  bool refuse_duplicate_keys = false;
  // Objects and arrays nested deeper than this fail with "recursion limit exceeded"; the reader
  // recurses once per level, so keep this small enough for the calling thread's stack.
  std::size_t max_depth = 128;
  // Where set, receives the texts of the numbers the value may not hold as written (see
  // JsonNumberTexts), for a reader that decides on a number as it was written.
  JsonNumberTexts* number_texts = nullptr;
};

// Why a text is not JSON, and where: the line and column (both counted from 1; columns count
// characters, not bytes) of the character that broke the rule, or of the end of the text when it
// ended too soon.
struct JsonReadError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 1;

  // "{message} at line {line} column {column}".
  std::string render() const;
};

// A value read from the middle of a text, with the byte offset just past its last character.
struct JsonValueEnd {
  Json value;
  std::size_t end = 0;
};

// Reads a whole text as one JSON document (RFC 8259). Only space, tab, line feed and carriage
// return may stand before and after the value; anything else after it fails with
// "trailing characters". Never throws.
//
// What the reader holds:
// - A number without fraction or exponent is an integer: unsigned when not negative, signed when
//   negative, as long as it fits 64 bits. A larger integer is held as a float (the nearest one),
//   so readers that want an integer refuse it. "-0" is the integer 0.
// - A float beyond the range of a 64-bit float fails with "number out of range"; one too small to
//   hold becomes 0.0 with its sign.
// - Strings must be well-formed UTF-8; a \u escape of a surrogate must form a pair with the one
//   that follows it, since a lone surrogate has no UTF-8 form ("lone surrogate in hex escape").
// - No byte-order mark, comments, single quotes, NaN or other extensions.
// Errors name the cause in lower-case words: "EOF while parsing a value" (also "... a list",
// "... an object", "... a string"), "expected value", "expected `true`" (for a misspelt literal),
// "expected `,` or `]`", "expected `,` or `}`", "expected `:`", "key must be a string",
// "trailing comma", "trailing characters", "control character (\u0000-\u001F) found while parsing
// a string", "invalid escape", "lone surrogate in hex escape", "invalid UTF-8 in string",
// "invalid number", "number out of range", "duplicate field `{key}`", "recursion limit exceeded".
std::expected<Json, JsonReadError> parse_json(std::string_view text,
                                              const JsonReadOptions& options = {});

// Reads exactly one JSON value starting at byte `offset` of `text` (white space before it is
// skipped) and reports where it ended; what follows is the caller's to judge. An offset past the
// end reads as the end. Error positions count from the start of `text`, not from `offset`.
std::expected<JsonValueEnd, JsonReadError> parse_json_value_at(std::string_view text,
                                                               std::size_t offset,
                                                               const JsonReadOptions& options = {});

// A whole text read as one JSON document together with where its parts ended, for typed readers
// whose errors point into the text. Each node's `pos` is the last character of its value (the
// closing quote, bracket or brace, or the last character of a number or literal), where a reader
// that read the value stops; each key's `pos` is its closing quote. `raw` is left empty.
struct JsonWithSource {
  Json value;
  SourceNode source;
};

// `parse_json` that also returns the source tree; the same rules and errors.
std::expected<JsonWithSource, JsonReadError> parse_json_with_source(
    std::string_view text, const JsonReadOptions& options = {});

// Space, tab, line feed or carriage return: the only characters allowed around a JSON value.
constexpr bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace base
