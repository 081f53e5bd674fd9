#pragma once

// The steps of a turn a stop can meet, and what claude printed up to each, for the tables of
// stops at every step: a stand-in that prints those lines and is held there stands where the
// real tool stood when the stop came.

#include <string>
#include <string_view>
#include <vector>

namespace bridlewick::testing {

// Where a turn stands when the stop comes.
enum class TurnStep {
  Spawned,         // the tool runs and has printed nothing
  Starting,        // it said it started (its first line, its handshake), no prompt taken yet
  ServerComingUp,  // its server was started and does not listen yet
  SessionOpening,  // the session (thread) is being opened
  PromptPosted,    // the prompt went out, nothing of the answer came
  FirstWords,      // the answer's first words came
  ToolEvents,      // a tool call came and the tool runs
  SecondStep,      // the tool's result came and the model is at it again
  Answered,        // the whole answer came and the turn has not ended
};

std::string_view turn_step_name(TurnStep step);

// What claude 2.1.328 printed under `--output-format stream-json` up to `step` (Spawned,
// Starting, FirstWords, ToolEvents, SecondStep, Answered): a turn that said "I'll run the
// command.", ran one Bash call and was stopped as its second model step streamed, and for
// Answered a turn it answered whole ("The scripted backend says: 42 otters.", billed 12/7 at
// 0.000188).
std::vector<std::string> claude_stream_at(TurnStep step);

// What claude printed after its acknowledgement of an interrupt that came at `step`: its aborted
// assistant line (FirstWords, SecondStep), its marker and its result line; for an earlier step,
// the marker and a result line that counts nothing.
std::vector<std::string> claude_stopped_at(TurnStep step);

}  // namespace bridlewick::testing
