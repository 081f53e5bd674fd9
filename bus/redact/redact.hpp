#pragma once

#include <string>
#include <string_view>

#include "base/json/json_writer.hpp"
#include "bus/redact/secret_values.hpp"

namespace quillmere {

// What every redacted secret and token word becomes.
inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of each secret replaced (secrets in their order, each searched in
// the text the previous ones left), then every token-looking word replaced.
std::string redact_text(const SecretValues& secrets, std::string_view text);

// One word with its trailing white space, or its replacement when the word is an access token.
std::string redact_token_word(std::string_view piece);

// `value` with every string at any depth passed through `redact_text`; object keys, numbers,
// booleans and null stay as they are.
base::Json redact_value(const SecretValues& secrets, base::Json value);

// A JSON text with every string value passed through `redact_text` and everything else (object
// keys, layout, numbers) left byte for byte: what `redact_value` does to the parsed text, without
// building the value. A changed string is written back under the JSON writer's string rule; a
// string with a broken escape is left as it is.
std::string redact_json_text(const SecretValues& secrets, std::string_view json);

// The same written into `out` (cleared first), so that a caller redacting a long text piece by
// piece reuses one buffer.
void redact_json_text_into(const SecretValues& secrets, std::string_view json, std::string& out);

}  // namespace quillmere
