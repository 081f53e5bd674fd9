#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {

// Receives one JSON value of a harness's output; the value lives only during the call.
using JsonValueVisitor = std::function<void(const base::Json& value)>;

// One output line as the line readers take it: trimmed, and parsed when it looks like JSON;
// none for a line that is blank, prose or broken JSON.
std::optional<base::Json> parse_output_line(std::string_view line);

// Every line of the text (cut at line feeds, a carriage return before one dropped, a last
// piece without one included) that, trimmed, parses as one JSON value, in order. Lines that do
// not parse are skipped without a trace; one value at a time is held.
void for_each_ndjson_value(std::string_view text, const JsonValueVisitor& visit);
// The same values handed over, for a reader that takes parts of them.
void take_each_ndjson_value(std::string_view text,
                            const std::function<void(base::Json&& value)>& take);
std::vector<base::Json> split_ndjson_lines(std::string_view text);

// The JSON values of a captured output: the whole trimmed text when it is one JSON document
// (an array stays one value), else the values of the line reader above.
void for_each_json_line(std::string_view text, const JsonValueVisitor& visit);
std::vector<base::Json> parse_json_lines(std::string_view text);

// A JSON object or array: the structure a harness's json and stream-json output is made of, as
// against a lone number, string or literal, which says nothing of the turn.
bool is_json_structure(const base::Json& value);
// Whether any value of a captured output (those `for_each_json_line` gives) is one.
bool holds_json_structure(std::string_view text);

// The values a whole-output reader walks: the elements of a document that is one array, the
// document itself when it is another value, else the values of the line reader.
void for_each_output_element(std::string_view text, const JsonValueVisitor& visit);

// The values the final-text rules walk: the elements of a document that is one array, else the
// values of the line reader (a single non-array document over many lines gives none).
void for_each_output_value(std::string_view text, const JsonValueVisitor& visit);

// Small accessors shared by the readers: a member of an object when the value is one, a
// member's string (only a JSON string counts) and the "/a/b" pointer walk of object members.
const base::Json* member(const base::Json& value, std::string_view key);
const std::string* string_member(const base::Json& value, std::string_view key);
const base::Json* object_member(const base::Json& value, std::string_view key);
const base::Json* array_member(const base::Json& value, std::string_view key);
const base::Json* path_member(const base::Json& value,
                              std::initializer_list<std::string_view> path);
const std::string* path_string(const base::Json& value,
                               std::initializer_list<std::string_view> path);

// A JSON integer that is not negative (a float never counts).
std::optional<std::uint64_t> non_negative_integer(const base::Json& value);

// A JSON integer within the signed 64-bit range; none for anything else, a null pointer too.
std::optional<std::int64_t> signed_integer(const base::Json* value);

}  // namespace bridlewick
