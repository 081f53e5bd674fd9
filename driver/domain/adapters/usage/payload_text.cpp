// The small text helpers the usage payload readers share: instants in UTC, and payload text
// made safe to show (no control characters, bounded length).
#include "driver/domain/adapters/usage/payload_text.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"

namespace bridlewick {

// Converts instants to one UTC text form and makes foreign text fit for a one-line message. Both
// instant functions end in the same formatter, and the epoch reader passes its result back through
// the RFC 3339 parser as a last check. `shorten_message` builds on `sanitize_control_chars`, and
// `json_kind_word` supplies the wording for type errors.
std::optional<std::string> parse_rfc3339_instant(std::string_view text) {
  return base::parse_rfc3339_unix_secs(text).transform(
      [](std::int64_t secs) { return base::format_rfc3339_secs(secs); });
}

std::expected<std::string, std::string> epoch_seconds_to_instant(const base::Json& value,
                                                                 std::string_view field) {
  auto refuse = [&](std::string_view kind) {
    return std::unexpected(
        fmt::format("carries a `{}` that is {} rather than epoch seconds", field, kind));
  };
  std::int64_t secs = 0;
  // Unsigned is tested first because `is_number_integer` also holds for unsigned values, and those
  // above the signed maximum must be refused before the cast.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse("an out-of-range integer");
    }
    secs = static_cast<std::int64_t>(v);
  } else if (value.is_number_integer()) {
    secs = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    return refuse("a fractional number");
  } else {
    return refuse(json_kind_word(value));
  }
  // Years outside 0000-9999 cannot be written in the four-digit form.
  constexpr std::int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (secs < kMin || secs > kMax) return refuse("outside the four-digit years");
  std::string text = base::format_rfc3339_secs(secs);
  // The text must parse back to exactly itself, so whatever is returned is readable by
  // `parse_rfc3339_instant`.
  if (parse_rfc3339_instant(text) != text) return refuse("outside the four-digit years");
  return text;
}

std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    base::Utf8Step step = base::decode_utf8_at(text, pos);
    char32_t c = step.code_point;
    // Tests the decoded code point, not bytes: U+00C0 is encoded as C3 80, and its second byte
    // would otherwise look like a control character.
    if (step.valid && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out += ' ';
    } else if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      // Undecodable input becomes the replacement character, and the scan moves on by the step's
      // length.
      out += "\uFFFD";
    }
    pos += step.length;
  }
  return out;
}

std::string shorten_message(std::string_view text) {
  std::string clean = sanitize_control_chars(text);
  // Trimming follows sanitising, so control characters at either end have become blanks and are
  // cut too.
  std::string_view trimmed = base::trim_white_space(clean);
  // Counts characters, not bytes: 200 pass unchanged, 201 become the first 200 plus the ellipsis.
  if (base::utf8_char_count(trimmed) <= 200) return std::string(trimmed);
  return fmt::format("{}\u2026", base::utf8_first_chars(trimmed, 200));
}

std::string_view json_kind_word(const base::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

}  // namespace bridlewick
