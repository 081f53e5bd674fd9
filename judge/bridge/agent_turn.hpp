#pragma once

// The worker's turn served by a `bridlewick` provider: with a session only the newest
// instruction is sent, without one the whole conversation; a provider with `control` asks for
// out-of-band control and falls back when the harness refuses it or sessions.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "judge/bridge/run_stream.hpp"
#include "judge/bridge/turn_settings.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/engine/transcript.hpp"

namespace vantorel {

struct BridlewickProvider;

// At most three attempts, each once: session with control, session, no session (the transcript
// inlined). Only a refusal of control or of `--session` leads to the next, with its warning line.
std::expected<RespondPayload, ProviderError> run_bridlewick_agent_turn(
    BridlewickProvider& provider, const std::string& system, const std::string& cwd,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session,
    const LiveEventCallback& live);

// A streamed turn when the provider streams; otherwise a plain turn whose picked result's events
// are replayed to `live` afterwards, stopping at the first that asks to stop.
std::expected<RespondPayload, ProviderError> choose_bridlewick_turn(BridlewickProvider& provider,
                                                                    const TurnSettings& settings,
                                                                    const LiveEventCallback& live);

}  // namespace vantorel
