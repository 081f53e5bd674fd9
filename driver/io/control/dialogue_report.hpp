#pragma once

// Completing a controlled turn's result from its JSON-RPC dialogue: the session, the model the
// harness reported, the collected text, the usage its turns were billed, a model mismatch that
// refused the turn, and how the dialogue ended.

namespace bridlewick {

class LiveTurn;
struct RunResult;

// A turn that ended `ok` yet failed in the dialogue (a refused request, a failed turn), or ended
// with no answer, is not `ok`: `nonzero` with the harness's words, or `cancelled` when an
// interrupt stopped it before it answered. A turn without a dialogue that an interrupt stopped is
// `cancelled` whatever it printed about the stop, its text and usage kept; any other is left
// unchanged.
void report_dialogue_turn(RunResult& result, const LiveTurn& live_turn);

}  // namespace bridlewick
