#pragma once

// Reading a harness server's HTTP answers from bytes as they arrive: the answer head, the
// chunked body decoder and the server-sent-event line splitter. Pure functions over buffers,
// each bounded, so a misbehaving server cannot make the reader hold more than a few limits.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bridlewick {

inline constexpr std::size_t kHttpReadBlock = 8192;
inline constexpr std::size_t kHttpMaxHead = 65536;
inline constexpr std::size_t kHttpMaxBody = 8388608;

// How an answer's body ends.
struct FramingChunked {
  bool operator==(const FramingChunked&) const = default;
};
struct FramingLength {
  std::uint64_t n = 0;
  bool operator==(const FramingLength&) const = default;
};
struct FramingUntilClose {
  bool operator==(const FramingUntilClose&) const = default;
};
using Framing = std::variant<FramingChunked, FramingLength, FramingUntilClose>;

// Why an answer head cannot be read; `text()` is the clause the callers quote.
struct HeadError {
  enum class Kind {
    StatusLine,
    BadContentLength,
    TwoContentLengths,
    ChunkedAndLength,
    BodyTooLarge,
    HeadTooLong
  };
  Kind kind = Kind::StatusLine;
  std::string first;   // the trimmed value, or the first of two values
  std::string second;  // the second of two values
  std::uint64_t declared = 0;
  std::string text() const;
  bool operator==(const HeadError&) const = default;
};

struct ParsedHead {
  Framing framing;
  std::size_t head_length = 0;  // the body starts here
  std::uint16_t status = 0;
  bool operator==(const ParsedHead&) const = default;
};

struct HeadIncomplete {
  bool operator==(const HeadIncomplete&) const = default;
};

using HeadParse = std::variant<HeadIncomplete, ParsedHead, HeadError>;

// Reads the head from the bytes received so far.
HeadParse parse_response_head(std::string_view buffer);

// Decodes chunked framing incrementally; once `bad_framing` or `overflow` is set it yields
// nothing more.
struct ChunkDecoder {
  std::string pending;
  std::size_t resume = 0;
  bool bad_framing = false;
  bool finished = false;
  bool overflow = false;
};

std::string decode_chunks(ChunkDecoder& decoder, std::string_view bytes);

// Appends received bytes to `body`, through the decoder when the answer is chunked.
void feed_response_body(std::string_view bytes, bool chunked, ChunkDecoder& decoder,
                        std::string& body);

// Splits an event stream into lines; each "data:" line is one payload.
struct EventLineParser {
  std::string pending;
  bool overflow = false;
};

std::vector<std::string> collect_sse_data(EventLineParser& parser, std::string_view bytes);

// One event subscription after its head: the framing, the decoders and the payloads not yet
// handed out.
struct EventStreamReader {
  std::string head;
  std::optional<Framing> framing;
  ChunkDecoder chunks;
  EventLineParser lines;
  std::deque<std::string> queue;
};

void feed_event_stream(EventStreamReader& reader, std::string_view bytes);

// The texts of an event subscription that broke its framing or passed the line limit.
std::string broken_chunk_framing_text();
std::string event_overflow_text();

}  // namespace bridlewick
