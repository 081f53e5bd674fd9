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

// What a terminal would obey comes out as text; everything else, quotes and backslashes included,
// stands as it was.
TEST(VisibleControls, ShowsEveryControlButLineFeedAndTab) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain \"q\" C:\\dir \xC3\xA9 \xE2\x80\xA8", "plain \"q\" C:\\dir \xC3\xA9 \xE2\x80\xA8"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"\x1b]52;c;aGk=\x07", "\\u{1b}]52;c;aGk=\\u{7}"},
      {"cr\r\nnul\0del\x7f"s, "cr\\u{d}\nnul\\u{0}del\\u{7f}"},
      // C1 as code points: U+0080, U+009B (CSI), U+009F; U+00A0 is no control.
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u{80}\\u{9b}\\u{9f}\xC2\xA0"},
      // Bytes that are not UTF-8, a lone 0x9B included, never reach a terminal as they are.
      {"a\x9B"
       "b\xFF\xC2",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      // The bidirectional embeddings, overrides and isolates, at both ends of each range; the
      // marks beside them (U+200F, U+2065, U+206A) and an emoji stand as they are.
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9", "\\u{202a}\\u{202e}\\u{2066}\\u{2069}"},
      {"gpj.\xE2\x80\xAE"
       "exe \xE2\x80\x8F\xE2\x81\xA5\xE2\x81\xAA \xF0\x9F\x99\x82",
       "gpj.\\u{202e}exe \xE2\x80\x8F\xE2\x81\xA5\xE2\x81\xAA \xF0\x9F\x99\x82"},
  };
  for (const auto& [input, shown] : cases) {
    EXPECT_EQ(base::visible_controls(input), shown) << base::quote_debug_text(input);
  }
  std::string out = "kept:";
  base::append_visible_controls(out, "\x1b");
  EXPECT_EQ(out, "kept:\\u{1b}");
}

// One field of a line that a reader splits keeps to its line: line feed and tab are shown too.
TEST(VisibleControls, FoldedLinesShowLineFeedAndTabAsWell) {
  EXPECT_EQ(base::visible_controls("name\n2\tx\r\xE2\x80\xAE\xC3\xA9", base::VisibleLines::folded),
            "name\\u{a}2\\u{9}x\\u{d}\\u{202e}\xC3\xA9");
  EXPECT_EQ(base::visible_controls("plain", base::VisibleLines::folded), "plain");
}

// A JSON text for a terminal: DEL, C1 and the bidirectional controls become \u escapes, which
// read back as the same characters; everything else stays, ill-formed bytes included.
TEST(JsonForTerminal, EscapesWhatATerminalWouldObeyAndNothingElse) {
  const struct {
    const char* json;
    const char* shown;
  } cases[] = {
      {R"({"a":"plain"})", R"({"a":"plain"})"},
      {"[\"\xE2\x80\xAE\xC2\x85\x7F\"]", R"(["\u202e\u0085\u007f"])"},
      {"\"\xE2\x81\xA6x\xE2\x81\xA9\"", R"("\u2066x\u2069")"},
      // Not controls: é, U+2028 (JSON writes it raw), U+202F; nor a lone continuation byte.
      {"\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xAF\x85\"", "\"\xC3\xA9\xE2\x80\xA8\xE2\x80\xAF\x85\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json_for_terminal(c.json), c.shown) << base::quote_debug_text(c.json);
  }
}

}  // namespace
