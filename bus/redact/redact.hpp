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

}  // namespace quillmere
