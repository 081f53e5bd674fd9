#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// URI references as JSON Schema identifiers and references use them (RFC 3986): resolving one
// against a base, and splitting off the fragment. No normalisation beyond dot segments: two
// spellings of one URI are two identifiers, as the drafts define.

// `reference` resolved against `base`. A base without scheme (a schema with no URI of its own)
// still resolves fragments and paths against its own path.
std::string resolve_uri(std::string_view base, std::string_view reference);

struct SplitUri {
  std::string_view without_fragment;
  std::optional<std::string_view> fragment;  // without the "#"; absent when there is no "#"
};
SplitUri split_fragment(std::string_view uri);

// `text` with every "%XX" escape replaced by its byte; none when a "%" is not followed by two
// hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// A token escaped for a JSON pointer ("~" -> "~0", "/" -> "~1").
void append_pointer_token(std::string& pointer, std::string_view token);

// The next token of `pointer` at `pos` (which stands on a "/"), unescaped; `pos` moves past it.
// None when the escape is malformed.
std::optional<std::string> next_pointer_token(std::string_view pointer, std::size_t& pos);

}  // namespace base
