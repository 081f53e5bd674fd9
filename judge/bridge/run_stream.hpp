#pragma once

// The worker's streamed turn: a `bridlewick run --stream` child whose envelopes reach the live
// event callback as the driver records them, and which the callback can stop.

#include <expected>

#include "judge/bridge/stream_line.hpp"
#include "judge/bridge/turn_settings.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {

struct BridlewickProvider;

// The turn's reply (the stopped reply, with the tool events collected so far, when the callback
// stopped it) or its error; the role word is always "respond". A clean stream from a child that
// exits non-zero still fails, with the exit's text.
std::expected<RespondPayload, ProviderError> run_bridlewick_stream_turn(
    BridlewickProvider& provider, const TurnSettings& settings, const LiveEventCallback& live);

}  // namespace vantorel
