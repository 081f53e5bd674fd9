#pragma once

// Reading the worker's streamed turn one line at a time: the envelopes a `bridlewick run
// --stream` child prints, each event handed to the live callback as it arrives, and the terminal
// report kept for the turn.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "judge/bridge/turn_report.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"

namespace bridlewick {
struct ActionEvent;
}

namespace vantorel {

// Receives each event of a running worker turn; answering true stops the turn.
using LiveEventCallback = std::function<bool(const bridlewick::ActionEvent& event)>;

// What reading the envelopes came to so far. At most one of `error` and `stopped` is ever set;
// `report` is the "result" report, read once as it arrives: the turn's report, or why it has
// none to pick.
struct StreamRead {
  std::optional<std::expected<TurnReport, ProviderError>> report;
  std::optional<ProviderError> error;
  bool stopped = false;
  std::vector<ToolEvent> events;
};

// A broken stream: `Provider` for the role "respond", kind `Protocol`.
ProviderError stream_protocol_error(std::string message);

// Reads one line of standard output into `read`; true once reading is over (stopped or broken).
// Lines that arrive after that are passed over. Invalid UTF-8 is replaced and the line trimmed
// first; a blank line is nothing. A line after the terminal report, a line that is not a JSON
// object and an envelope of an unknown type or shape break the stream, with the line in the
// error's text.
bool read_stream_line(std::string_view raw, StreamRead& read, const LiveEventCallback& live);

}  // namespace vantorel
