// libFuzzer target for the readers of a harness server's answers and of the control
// protocol: the answer head, the chunk decoder and the event-line splitter fed in pieces the
// input chooses, the event payload reader of both route families, and the control request
// and reply readers. Built and run by `make fuzz` (see fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/domain/control/control_wire.hpp"
#include "driver/domain/control/http_framing.hpp"
#include "driver/domain/control/server_api.hpp"

namespace {

using namespace bridlewick;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the piece size, so split lines and chunk sizes are reached.
  const std::size_t piece = size == 0 ? 1 : static_cast<std::size_t>(data[0] % 16) + 1;

  HeadParse head = parse_response_head(text);
  // An answer whose head reads has its body read in the framing the head names, as the client
  // does; other bytes are read as a chunked body.
  std::string_view body = text;
  EventStreamReader reader;
  reader.framing = FramingChunked{};
  if (const auto* parsed = std::get_if<ParsedHead>(&head)) {
    check(parsed->head_length <= size);
    body = text.substr(parsed->head_length);
    reader.framing = parsed->framing;
  }

  ChunkDecoder decoder;
  EventLineParser lines;
  std::size_t decoded = 0;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view bytes = body.substr(at, piece);
    decoded += decode_chunks(decoder, bytes).size();
    feed_event_stream(reader, bytes);
    for (const std::string& payload : collect_sse_data(lines, bytes)) {
      check(!payload.empty());
      (void)parse_server_event(payload, ServerApi::Session);
      (void)parse_server_event(payload, ServerApi::Workspace);
    }
  }
  check(decoded <= size);
  check(decoder.pending.size() <= kHttpMaxBody);

  (void)session_id_from_answer(text);
  if (auto request = parse_control_request(text)) check(request->v == kControlProtocolVersion);
  if (auto reply = parse_control_reply(text)) {
    check(parse_control_reply(write_control_reply(*reply)).has_value());
  }
  return 0;
}
