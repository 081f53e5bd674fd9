#include "base/text/byte_runs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Runs are found a word at a time: every stop byte is found at every offset of a word and of the
// byte-by-byte rest, also behind another stop byte and beside the bytes closest to a stop.
TEST(ByteRuns, FindTheFirstStopAtEveryOffset) {
  // Plain for both scans, the neighbours of the stop bytes among them.
  const std::string plain = std::string(" !#[]~\x7F") + "abcdefghijklmnopqrstuvwx";
  const struct {
    char stop;
    bool ascii_stop;  // also where a non-ASCII run ends
  } stops[] = {{'"', false},  {'\\', false},  {'\0', false},  {'\x1F', false},
               {'\n', false}, {'\x80', true}, {'\xC3', true}, {'\xFF', true}};
  for (const auto& s : stops) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      for (std::size_t from : {std::size_t{0}, at / 2}) {
        std::string text = plain;
        text[at] = s.stop;
        // A second stop after the first must not hide it.
        if (at + 3 < text.size()) text[at + 3] = '"';
        SCOPED_TRACE(::testing::Message() << int(static_cast<unsigned char>(s.stop)) << " at " << at
                                          << " from " << from);
        EXPECT_EQ(json_plain_run_end(text, from), at);
        if (s.ascii_stop) {
          EXPECT_EQ(ascii_run_end(text, from), at);
        }
      }
    }
  }
  EXPECT_EQ(json_plain_run_end(plain, 0), plain.size());
  EXPECT_EQ(ascii_run_end(plain, 0), plain.size());
  EXPECT_EQ(json_plain_run_end(plain, plain.size()), plain.size());
  EXPECT_EQ(ascii_run_end("", 0), 0u);
}

}  // namespace
}  // namespace base
