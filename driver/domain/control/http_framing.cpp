// Incremental readers of HTTP/1.1 answers for the loopback client: the head with its
// leniencies (repeated equal Content-Length, case-insensitive names and values), chunked
// bodies and server-sent-event data lines, each under a fixed bound.
#include "driver/domain/control/http_framing.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace bridlewick {

namespace {

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes the letters A to Z and no other byte, so the result has the same length as the input.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (base::is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The head's lines, a CR before each LF dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
  // The lines are views into head, so the string behind it must outlive them. For "a\r\nb\r\n\r\n"
  // the result is "a", "b" and an empty line.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A decimal (base 10) or hexadecimal (base 16) count with an optional "+", within 64 bits.
std::optional<std::uint64_t> read_count(std::string_view text, unsigned base_value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both an empty text and a lone "+". A second sign fails below as a character that is no
  // digit.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit =
        base_value == 10 ? (base::is_ascii_digit(c) ? c - '0' : -1) : base::hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    // Tests before multiplying, so value cannot wrap. In base 10, with 1844674407370955161 read, a
    // next digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / base_value) return std::nullopt;
    value = value * base_value + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Reads the first two words and ignores the reason phrase, so "HTTP/1.1 200" is enough. status is
// written only when the line is accepted.
bool status_line_ok(std::string_view line, std::uint16_t& status) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (pos < line.size() && words.size() < 2) {
    while (pos < line.size() && space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !space(line[pos])) ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  if (words.size() < 2) return false;
  if (words[0].size() < 5 || !words[0].starts_with("HTTP/")) return false;
  if (words[1].size() != 3) return false;
  unsigned value = 0;
  for (char c : words[1]) {
    if (!base::is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits could still be 000 or 999; the accepted range is 100 to 599.
  if (value < 100 || value > 599) return false;
  status = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

// Words the error for the reader of a message. The fields first, second and declared are quoted
// just by the kinds that set them.
std::string HeadError::text() const {
  switch (kind) {
    case Kind::StatusLine:
      return "its first line is not an HTTP status line";
    case Kind::BadContentLength:
      return fmt::format("it declared a Content-Length no reader can frame a body from (`{}`)",
                         first);
    case Kind::TwoContentLengths:
      return fmt::format("it declared two different Content-Length values ({} and {})", first,
                         second);
    case Kind::ChunkedAndLength:
      return "it declared both Transfer-Encoding: chunked and Content-Length";
    case Kind::BodyTooLarge:
      return fmt::format("it declared a {}-byte body, past the {} bytes a reader will hold",
                         declared, kHttpMaxBody);
    case Kind::HeadTooLong:
      return fmt::format("no blank line ended its head within {} bytes", kHttpMaxHead);
  }
  return {};
}

// Works on everything received so far and keeps no state. After HeadIncomplete the caller is
// expected to come back with the same bytes and more behind them.
HeadParse parse_response_head(std::string_view buffer) {
  if (buffer.size() <= 3) return HeadIncomplete{};
  const std::size_t blank = buffer.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // Without a blank line the answer is to wait, until the buffer has grown past kHttpMaxHead.
    if (buffer.size() <= kHttpMaxHead) return HeadIncomplete{};
    return HeadError{.kind = HeadError::Kind::HeadTooLong};
  }
  // Measured in the raw buffer, before utf8_lossy can change the length by replacing bad bytes, so
  // the body begins at this offset in the caller's bytes.
  const std::size_t head_length = blank + 4;
  const std::string head = base::utf8_lossy(buffer.substr(0, head_length));
  std::uint16_t status = 0;
  const std::size_t first_end = head.find('\n');
  if (!status_line_ok(std::string_view(head).substr(0, first_end), status)) {
    return HeadError{.kind = HeadError::Kind::StatusLine};
  }
  // Lower-casing the whole head once lets names and values be compared directly. The lines below
  // are views into this string, and quoted values come out in lower case too.
  const std::string lower = lower_ascii(head);
  const auto lines = head_lines(lower);
  bool chunked = false;
  for (std::string_view line : lines) {
    if (!line.starts_with("transfer-encoding:")) continue;
    std::string_view values = line.substr(18);
    std::string_view last;
    while (true) {
      const std::size_t comma = values.find(',');
      const std::string_view value = trim_ascii(values.substr(0, comma));
      if (!value.empty()) last = value;
      if (comma == std::string_view::npos) break;
      values.remove_prefix(comma + 1);
    }
    // The last non-empty coding decides: "gzip, chunked" is chunked, "chunked, gzip" is not, and
    // the stray comma in "chunked," does no harm.
    chunked = last == "chunked";
    break;
  }
  std::optional<std::uint64_t> length;
  std::string length_text;
  bool any_length = false;
  for (std::string_view line : lines) {
    if (!line.starts_with("content-length:")) continue;
    any_length = true;
    const std::string_view value = trim_ascii(line.substr(15));
    auto n = read_count(value, 10);
    if (!n)
      return HeadError{.kind = HeadError::Kind::BadContentLength, .first = std::string(value)};
    // Repeats are compared as numbers, so 5 and 05 agree. The text of the first is kept for the
    // message when a later one differs.
    if (length && *length != *n) {
      return HeadError{.kind = HeadError::Kind::TwoContentLengths,
                       .first = length_text,
                       .second = std::string(value)};
    }
    // A length past the bound is refused at the head, before any of the body needs to be held.
    if (*n > kHttpMaxBody) return HeadError{.kind = HeadError::Kind::BodyTooLarge, .declared = *n};
    if (!length) {
      length = n;
      length_text = std::string(value);
    }
  }
  if (chunked && any_length) return HeadError{.kind = HeadError::Kind::ChunkedAndLength};
  // With neither header the body has no declared end, and it lasts until the connection closes.
  Framing framing = chunked  ? Framing(FramingChunked{})
                    : length ? Framing(FramingLength{*length})
                             : Framing(FramingUntilClose{});
  return ParsedHead{framing, head_length, status};
}

// Returns the data of the chunks completed by these bytes and keeps the rest in the decoder for
// the next call. Given "5\r\nhel" it returns nothing; given "lo\r\n" next, it returns "hello".
// Once overflow, bad_framing or finished is set, further bytes are ignored, so callers have to
// look at those flags.
std::string decode_chunks(ChunkDecoder& decoder, std::string_view bytes) {
  std::string out;
  if (decoder.overflow || decoder.bad_framing || decoder.finished) return out;
  decoder.pending.append(bytes);
  // The bound is on bytes held and not yet decoded, the new ones included, not on the body as a
  // whole.
  if (decoder.pending.size() > kHttpMaxBody) {
    decoder.pending.clear();
    decoder.overflow = true;
    return out;
  }
  std::string& pending = decoder.pending;
  while (true) {
    // The line end that closes a chunk's data is dropped here, at the start of the next round,
    // because it may arrive in a later read than the data.
    std::size_t skip = 0;
    while (skip < pending.size() && (pending[skip] == '\r' || pending[skip] == '\n')) ++skip;
    if (skip > 0) {
      pending.erase(0, skip);
      decoder.resume = 0;
    }
    const std::size_t crlf = pending.find("\r\n", decoder.resume);
    if (crlf == std::string::npos) {
      // The last byte is searched again next time, since it may be a CR whose LF has not arrived
      // yet.
      decoder.resume = pending.empty() ? 0 : pending.size() - 1;
      return out;
    }
    std::string_view size_line = std::string_view(pending).substr(0, crlf);
    // Whatever follows a semicolon is a chunk extension and is dropped: "1a;x=1" gives 26 bytes.
    size_line = trim_ascii(size_line.substr(0, size_line.find(';')));
    auto size = read_count(size_line, 16);
    if (!size) {
      pending.clear();
      decoder.bad_framing = true;
      return out;
    }
    // The zero chunk ends the body. Anything after it, trailers included, is discarded.
    if (*size == 0) {
      pending.clear();
      decoder.finished = true;
      return out;
    }
    const std::size_t data_start = crlf + 2;
    // Subtracting from the bytes held avoids the overflow that adding a huge declared size to
    // data_start could cause. The size line stays in pending, and resume returns to 0 so that the
    // line is found again when more data comes.
    if (pending.size() - data_start < *size) {
      decoder.resume = 0;
      return out;
    }
    out.append(pending, data_start, *size);
    pending.erase(0, data_start + *size);
    decoder.resume = 0;
  }
}

void feed_response_body(std::string_view bytes, bool chunked, ChunkDecoder& decoder,
                        std::string& body) {
  if (chunked) {
    // When the framing breaks, body simply stops growing; the decoder's flags tell the caller why.
    body += decode_chunks(decoder, bytes);
  } else {
    body.append(bytes);
  }
}

std::vector<std::string> collect_sse_data(EventLineParser& parser, std::string_view bytes) {
  std::vector<std::string> payloads;
  if (parser.overflow) return payloads;
  parser.pending.append(bytes);
  // Past the bound the held bytes are dropped and the parser stays in overflow, so later calls
  // return nothing.
  if (parser.pending.size() > kHttpMaxBody) {
    parser.pending.clear();
    parser.overflow = true;
    return payloads;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = parser.pending.find('\n', start);
    if (end == std::string::npos) break;
    // Bytes are decoded a full line at a time, so a character split between two reads is whole
    // again before utf8_lossy sees it.
    const std::string line =
        base::utf8_lossy(std::string_view(parser.pending).substr(start, end + 1 - start));
    const std::string_view trimmed = base::trim_white_space(line);
    // Other lines of the stream, such as event names, ids, comments and blank lines, are passed
    // over. Each data line becomes a payload of its own; several in one event are not joined.
    if (trimmed.starts_with("data:")) {
      const std::string_view rest = base::trim_white_space(trimmed.substr(5));
      if (!rest.empty()) payloads.emplace_back(rest);
    }
    start = end + 1;
  }
  // Keeps the unfinished last line for the next call, which searches it again from its start.
  parser.pending.erase(0, start);
  return payloads;
}

void feed_event_stream(EventStreamReader& reader, std::string_view bytes) {
  // Declared outside the branch because bytes may come to view it, and it must live until the
  // lines have been collected.
  std::string decoded;
  // The framing has to be set from the head before the first body bytes arrive; without it, chunk
  // size lines would be read as part of the stream.
  if (reader.framing && std::holds_alternative<FramingChunked>(*reader.framing)) {
    decoded = decode_chunks(reader.chunks, bytes);
    bytes = decoded;
  }
  for (auto& payload : collect_sse_data(reader.lines, bytes))
    reader.queue.push_back(std::move(payload));
}

std::string broken_chunk_framing_text() {
  return "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing";
}

std::string event_overflow_text() {
  return fmt::format("one event passed the {} bytes a reader will hold without ending",
                     kHttpMaxBody);
}

}  // namespace bridlewick
