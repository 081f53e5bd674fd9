#pragma once

// The worker's streamed turn: a `bridlewick run --stream` child whose envelopes reach the live
// event callback as the driver records them, and which the callback can stop.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "base/fs/os_error.hpp"
#include "judge/bridge/turn_settings.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/error/provider_error.hpp"

namespace bridlewick {
struct ActionEvent;
}

namespace vantorel {

struct BridlewickProvider;

// Receives each event of a running worker turn; answering true stops the turn.
using LiveEventCallback = std::function<bool(const bridlewick::ActionEvent& event)>;

// The turn's reply (the stopped reply, with the tool events collected so far, when the callback
// stopped it) or its error; the role word is always "respond". A clean stream from a child that
// exits non-zero still fails, with the exit's text.
std::expected<RespondPayload, ProviderError> run_bridlewick_stream_turn(
    BridlewickProvider& provider, const TurnSettings& settings, const LiveEventCallback& live);

// What a line reader's callback answers: go on, or stop reading.
enum class LineVerdict { more, stop };

// How reading one descriptor's lines ended.
enum class LinesEnd { end_of_output, stopped, line_too_long };

// Reads `fd` through an 8 KiB buffer and hands every line (without its line feed) to `on_line`
// until the end of the output, a stop, or a line longer than `max_line` bytes. The one place a
// stream's lines are read, so that it can move onto a shared streaming child.
base::FsResult<LinesEnd> read_stream_lines(
    int fd, std::size_t max_line, const std::function<LineVerdict(std::string_view)>& on_line);

}  // namespace vantorel
