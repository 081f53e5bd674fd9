#pragma once

// Completing a controlled turn's result from its JSON-RPC dialogue: the session, the model the
// harness reported, the collected text and a model mismatch that refused the turn.

namespace bridlewick {

class LiveTurn;
struct RunResult;

// Leaves the result unchanged unless the live turn holds a dialogue.
void report_dialogue_turn(RunResult& result, const LiveTurn& live_turn);

}  // namespace bridlewick
