#pragma once

// Interactive stand-in peers for controlled turns: a claude-style stream-json harness that
// answers control requests, an ACP agent and an app-server, each speaking line by line on
// its standard streams. A script turn selects one with {"peer": "claude" | "acp" |
// "app-server", "hold_first": true}; with `hold_first` the first turn waits for an interrupt.
// The claude peer also takes "redirect_answer": [LINE, ...], the lines it answers a redirection
// with instead of its own reply. With "answer": TEXT each peer answers every prompt with that
// text alone (the claude peer's result line then carries it and a fresh session id), as the
// unscripted stand-in does. {"peer": "replay", "stdout": [LINE, ...]} replays a recorded
// JSON-RPC dialogue: each request it is sent gets the recording's next response under the
// request's id, followed by the lines recorded after that response up to the next one.

#include "base/json/json_fwd.hpp"

namespace bridlewick {

// Runs the peer the turn names until its standard input ends; the exit status.
int run_mock_peer(const base::Json& turn);

}  // namespace bridlewick
