#include "base/text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(QuoteText, EscapesOnlyTheListedCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"bell\x07 and \xC3\xA9", "\"bell\x07 and \xC3\xA9\""},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(base::quote_text(input), quoted);
}

// One input through every style: each style differs only in what it does with control
// characters and with bytes that are not UTF-8.
TEST(QuoteText, StylesDifferOnlyInControlsAndInvalidBytes) {
  using base::QuoteStyle;
  const std::string input = "q\" b\\ t\t r\r n\n z\0 x\x01 e\x1f d\x7f f\x0c h\b \xC3\xA9 \xFF"s;
  struct Case {
    QuoteStyle style;
    std::string quoted;
  };
  const Case cases[] = {
      {QuoteStyle::message,
       "\"q\\\" b\\\\ t\\t r\\r n\\n z\\0 x\x01 e\x1f d\x7f f\x0c h\b \xC3\xA9 \xFF\""},
      {QuoteStyle::debug,
       "\"q\\\" b\\\\ t\\t r\\r n\\n z\\0 x\\u{1} e\\u{1f} d\\u{7f} f\\u{c} h\\u{8} \xC3\xA9 "
       "\xFF\""},
      {QuoteStyle::json,
       "\"q\\\" b\\\\ t\\t r\\r n\\n z\\u0000 x\\u0001 e\\u001f d\x7f f\\f h\\b \xC3\xA9 "
       "\xEF\xBF\xBD\""},
      {QuoteStyle::toml,
       "\"q\\\" b\\\\ t\\t r\\r n\\n z\\u0000 x\\u0001 e\\u001F d\\u007F f\\f h\\b \xC3\xA9 "
       "\xFF\""},
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    base::append_quoted(out, input, c.style);
    EXPECT_EQ(out, "kept:" + c.quoted) << static_cast<int>(c.style);
  }
  EXPECT_EQ(base::quote_debug_text(input), cases[1].quoted);
}

}  // namespace
