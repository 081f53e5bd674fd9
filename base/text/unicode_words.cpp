// Unicode letters, digits and lower-casing for word and phrase matching, through the C.UTF-8
// locale of the C library.
#include "base/text/unicode_words.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace base {
namespace {

// Created once and never freed: it lives as long as the process, and a static local is
// initialised once even when threads race to it.
locale_t unicode_locale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_case(char32_t c) {
  if (c < 0x80) return is_ascii_upper(static_cast<char>(c)) ? c + ('a' - 'A') : c;
  const locale_t locale = unicode_locale();
  if (locale == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace

bool is_unicode_alphanumeric(char32_t code_point) {
  if (code_point < 0x80) return is_ascii_alnum(static_cast<char>(code_point));
  const locale_t locale = unicode_locale();
  return locale != static_cast<locale_t>(0) &&
         ::iswalnum_l(static_cast<wint_t>(code_point), locale) != 0;
}

std::string lower_case_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid) {
      append_utf8(out, lower_case(step.code_point));
    } else {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace base
