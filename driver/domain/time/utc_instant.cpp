// UTC instants of the driver: the wall clock's seconds for stamps, and the RFC 3339 texts that
// options and records carry.
#include "driver/domain/time/utc_instant.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "base/text/ascii.hpp"

namespace bridlewick {
namespace {

// Control characters become blanks, so a refused text cannot break the message's line.
std::string sanitize_control_chars(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding goes step by step from `pos`, so a character of several bytes is judged and copied
    // whole, and the control test sees a code point, not a lone byte.
    const base::Utf8Step step = base::decode_utf8_at(text, pos);
    const char32_t c = step.code_point;
    if (step.valid && base::is_control_code_point(c)) {
      out.push_back(' ');
    } else if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      // Bytes that do not decode are replaced by U+FFFD, written out as its three UTF-8 bytes.
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

bool is_zero_utc_zone(std::string_view zone) {
  if (zone == "Z" || zone == "z") return true;
  // The empty check comes first because `zone[0]` needs a character; a text that names no zone is
  // thus refused, not taken as UTC.
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return false;
  const std::string_view rest = zone.substr(1);
  return rest == "00" || rest == "0000" || rest == "00:00";
}

}  // namespace

std::optional<std::string> is_rfc3339_millis(std::string_view text) {
  // The fixed length makes each `text[i]` below in range.
  if (text.size() != 24) return std::nullopt;
  for (std::size_t i = 0; i < 24; ++i) {
    const char c = text[i];
    bool ok = false;
    switch (i) {
      case 4:
      case 7:
        ok = c == '-';
        break;
      case 10:
        ok = c == 'T';
        break;
      case 13:
      case 16:
        ok = c == ':';
        break;
      case 19:
        ok = c == '.';
        break;
      case 23:
        ok = c == 'Z';
        break;
      default:
        ok = base::is_ascii_digit(c);
    }
    if (!ok) return std::nullopt;
  }
  // The loop checks only the shape: `2026-13-01T00:00:00.000Z` gets through it, so the parser
  // still has to accept the text as an instant.
  if (!base::parse_rfc3339_unix_millis(text)) return std::nullopt;
  return std::string(text);
}

std::expected<std::string, std::string> parse_utc_instant(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        fmt::format("must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `{}`",
                    sanitize_control_chars(text)));
  };
  // Date and time take 19 characters and a zone at least one, so anything shorter is refused
  // before `pos` is set to 19.
  if (text.size() < 20) return refuse();
  std::size_t pos = 19;
  while (pos < text.size() && (base::is_ascii_digit(text[pos]) || text[pos] == '.')) ++pos;
  // For `2026-07-29T12:00:00.250+00:00` the scan stops at 23 and the zone is `+00:00`. The scan is
  // loose about digits and dots, which is left to the parser; the zone is tested here because the
  // parsed seconds no longer tell which offset was written.
  if (!is_zero_utc_zone(text.substr(pos))) return refuse();
  const auto secs = base::parse_rfc3339_unix_secs(text);
  if (!secs) return refuse();
  return base::format_rfc3339_secs(*secs);
}

std::int64_t wall_clock_seconds() {
  const std::int64_t secs = base::unix_secs_now();
  return secs < 0 ? 0 : secs;
}

}  // namespace bridlewick
