#pragma once

// Interactive stand-in peers for controlled turns: a claude-style stream-json harness that
// answers control requests, an ACP agent and an app-server, each speaking line by line on
// its standard streams. A script turn selects one with {"peer": "claude" | "acp" |
// "app-server", "hold_first": true}; with `hold_first` the first turn waits for an interrupt.
// The claude peer also takes "redirect_answer": [LINE, ...], the lines it answers a redirection
// with instead of its own reply; "interrupt_answer": [LINE, ...], what it answers an interrupt
// with after its acknowledgement; "answer_lines": [LINE, ...], what it answers the first prompt
// with (recorded lines up to a step a test stops the turn at); "progress": PATH, rewritten as each
// message comes and after it is answered, with {"emitted": lines of the first answer written, "received": [the types of
// the messages received], "answered": how many of them it answered, "pid": its process id}; and "linger": true, to hold once its input
// ends until it is stopped, as a tool still winding down after its answer. With "answer": TEXT
// each peer answers every prompt with that text alone (the claude peer's result line then
// carries it and a fresh session id), as the unscripted stand-in does. {"peer": "replay", "stdout": [LINE, ...], "hold_at": INDEX,
// "hold_until": METHOD, "progress": PATH} replays a recorded JSON-RPC dialogue: each recorded
// response answers the oldest request not yet answered, under that request's id, with the lines
// recorded between responses as they stand; the line at INDEX waits until the driver sends a
// message of METHOD (a notification too; forever without one), and PATH is rewritten as each
// message comes and after it is answered with {"emitted": lines written, "received": [the methods
// of the messages received], "pid": its process id}.

#include "base/json/json_fwd.hpp"

namespace bridlewick {

// Runs the peer the turn names until its standard input ends; the exit status.
int run_mock_peer(const base::Json& turn);

}  // namespace bridlewick
