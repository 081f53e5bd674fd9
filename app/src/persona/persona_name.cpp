/*
 * Checks slash-separated names and words the refusal of a bad one. The name is cut at each slash
 * and each piece must pass the segment check, so a leading, trailing or doubled slash fails as an
 * empty segment.
 */
#include "app/persona/persona_name.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace tessaloom {
namespace {

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_valid_segment(std::string_view segment) {
  if (segment.empty() || !is_lower_or_digit(segment.front())) return false;
  for (const char c : segment) {
    if (!is_lower_or_digit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool is_valid_persona_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // For `team/dev` the first pass takes `team` and sets start to 5, the second takes `dev`. For
    // `team/` start equals the size, where substr still gives an empty view.
    const std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_valid_segment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string invalid_persona_name_message(std::string_view name) {
  return fmt::format(
      "invalid persona name {}: use slash-separated segments of lowercase letters, digits, and "
      "hyphens",
      base::quote_text(name));
}

}  // namespace tessaloom
