#include "text/quote.hpp"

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

}  // namespace
