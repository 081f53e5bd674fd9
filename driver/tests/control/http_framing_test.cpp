// The HTTP answer readers on hostile input: heads, chunked bodies and event-stream lines.
#include <gtest/gtest.h>

#include <string>

#include "driver/domain/control/http_framing.hpp"

namespace bridlewick {
namespace {

// Folds the three outcomes of a parse into one string, so a single table can hold accepted,
// unfinished and refused heads side by side; a refusal is compared by its exact wording.
std::string head_error(std::string_view buffer) {
  HeadParse parsed = parse_response_head(buffer);
  if (const auto* error = std::get_if<HeadError>(&parsed)) return error->text();
  return std::holds_alternative<HeadIncomplete>(parsed) ? "incomplete" : "ok";
}

TEST(ResponseHead, RefusesWhatNoReaderCanFrame) {
  // Several rows sit on an edge: a repeated Content-Length passes only while the values agree,
  // 65536 bytes without a blank line may still become a head but 65537 may not, and a twenty-digit
  // length is refused as unreadable, not as too large.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "ok"},
      {"HTTP/ 200\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", "ok"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "it declared two different Content-Length values (5 and 6)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n",
       "it declared a 8388609-byte body, past the 8388608 bytes a reader will hold"},
      {"HTTP/1.1 200 OK\r\nContent-Length:  x1 \r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`x1`)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`+`)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "it declared a Content-Length no reader can frame a body from (`99999999999999999999`)"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "it declared both Transfer-Encoding: chunked and Content-Length"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "its first line is not an HTTP status line"},
      {"HTTP/1.1 099 OK\r\n\r\n", "its first line is not an HTTP status line"},
      {"http/1.1 200 OK\r\n\r\n", "its first line is not an HTTP status line"},
      {"HTTP 200\r\n\r\n", "its first line is not an HTTP status line"},
      {"HTT", "incomplete"},
      {"HTTP/1.1 200 OK\r\n", "incomplete"},
      {std::string(65536, 'a'), "incomplete"},
      {std::string(65537, 'a'), "no blank line ended its head within 65536 bytes"},
  };
  // The cut to 80 characters keeps a failure on the 64 KiB rows readable.
  for (const auto& [buffer, expected] : cases)
    EXPECT_EQ(head_error(buffer), expected) << buffer.substr(0, 80);
}

TEST(ResponseHead, PicksTheFramingCaseInsensitively) {
  // std::get throws when the head was refused or is incomplete, so such a head fails the test
  // instead of yielding a default framing.
  auto framing = [](std::string_view head) {
    return std::get<ParsedHead>(parse_response_head(head)).framing;
  };
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n"),
            Framing(FramingChunked{}));
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"),
            Framing(FramingChunked{}));
  // Chunked frames the body only as the last coding; with gzip after it, the body runs until the
  // connection closes.
  EXPECT_EQ(framing("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"),
            Framing(FramingUntilClose{}));
  EXPECT_EQ(framing("HTTP/1.1 204 No\r\nContent-Length: +0\r\n\r\n"), Framing(FramingLength{0}));
  auto parsed = std::get<ParsedHead>(parse_response_head("HTTP/1.0 404 Not Found\r\n\r\nbody"));
  EXPECT_EQ(parsed.status, 404);
  // The length counts the blank line but not the body: 22 bytes of status line plus two CRLF pairs
  // make 26.
  EXPECT_EQ(parsed.head_length, 26u);
}

TEST(ChunkDecoder, DecodesAcrossPiecesAndFlagsBrokenFraming) {
  ChunkDecoder decoder;
  std::string out;
  const std::string stream = "1A;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nxyz\r\n0\r\n\r\n";
  // One byte per call splits every size line, chunk and CRLF, so all progress has to live in the
  // decoder. 1A is hex for the 26 letters, and its extension is dropped.
  for (char c : stream) out += decode_chunks(decoder, std::string_view(&c, 1));
  EXPECT_EQ(out, "abcdefghijklmnopqrstuvwxyzxyz");
  EXPECT_TRUE(decoder.finished);

  // The last size has 17 hex digits, more than 64 bits can hold.
  for (const char* broken : {"zz\r\n", "-1\r\n", "+\r\n", "\r\n;x\r\n", "11111111111111111\r\n"}) {
    ChunkDecoder bad;
    EXPECT_EQ(decode_chunks(bad, broken), "") << broken;
    EXPECT_TRUE(bad.bad_framing) << broken;
    // Bad framing is final: even a well-formed chunk yields nothing afterwards.
    EXPECT_EQ(decode_chunks(bad, "3\r\nabc\r\n"), "");
  }
  ChunkDecoder big;
  // A size line that never ends must hit the limit too.
  decode_chunks(big, std::string(kHttpMaxBody + 1, '1'));
  EXPECT_TRUE(big.overflow);
}

TEST(EventLines, EachDataLineIsOnePayload) {
  EventLineParser parser;
  std::vector<std::string> all;
  auto feed = [&](std::string_view bytes) {
    for (auto& p : collect_sse_data(parser, bytes)) all.push_back(p);
  };
  // An empty data line gives no payload, and the unfinished last line is held back.
  feed("event: message\ndata: {\"a\":1}\ndata:{\"b\":2}\r\ndata:\n\n: comment\ndata: split");
  EXPECT_EQ(all, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // This piece ends inside a two-byte UTF-8 character, which the next feed completes.
  feed(" tail \xC3");
  EXPECT_EQ(all.size(), 2u);
  feed("\xA9\n");
  EXPECT_EQ(all.back(), "split tail \xC3\xA9");

  EventStreamReader reader;
  reader.framing = FramingChunked{};
  // The chunk ends after "hi" but the line does not; its newline comes in the next chunk.
  feed_event_stream(reader, "8\r\ndata: hi\r\n");
  feed_event_stream(reader, "1\r\n\n\r\n");
  ASSERT_EQ(reader.queue.size(), 1u);
  EXPECT_EQ(reader.queue.front(), "hi");
}

}  // namespace
}  // namespace bridlewick
