// No-op exchange detection.
#include "judge/conversation/noop_tracker.hpp"

#include <clocale>
#include <cwctype>

#include <locale.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace vantorel {
namespace {

// Unicode letters and digits through the C library's UTF-8 character classes; should that
// locale be missing, every non-ASCII character that is not white space counts as one.
bool is_letter_or_digit(char32_t code_point) {
  if (code_point < 0x80) return base::is_ascii_alnum(static_cast<char>(code_point));
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 != static_cast<locale_t>(0)) {
    return iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
  }
  return !base::is_unicode_white_space(code_point);
}

}  // namespace

std::string normalize_noop_reply(std::string_view reply) {
  std::string out;
  bool in_run = false;
  for (std::size_t pos = 0; pos < reply.size();) {
    const base::Utf8Step step = base::decode_utf8_at(reply, pos);
    const bool keep = step.valid && is_letter_or_digit(step.code_point);
    if (keep) {
      if (!in_run && !out.empty()) out += ' ';
      out.append(reply.substr(pos, step.length));
    }
    in_run = keep;
    pos += step.length;
  }
  return out;
}

bool NoopTracker::record(std::string_view instruction, std::string_view reply,
                         bool had_tool_events) {
  if (had_tool_events || base::utf8_char_count(instruction) > kNoopMaxChars ||
      base::utf8_char_count(reply) > kNoopMaxChars) {
    previous_.reset();
    repeats_ = 0;
    return false;
  }
  std::string normalized = normalize_noop_reply(reply);
  if (previous_ && *previous_ == normalized) {
    ++repeats_;
  } else {
    previous_ = std::move(normalized);
    repeats_ = 1;
  }
  return repeats_ >= kNoopRepeatsToSettle;
}

}  // namespace vantorel
