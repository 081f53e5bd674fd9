// The worker-supervisor conversation itself: worker turns, supervisor decisions, notes folded
// in between turns, and the ends a conversation can reach.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "judge/config/resolved_config.hpp"
#include "judge/conversation/conversation_outcome.hpp"
#include "judge/conversation/conversation_state.hpp"
#include "judge/conversation/engine_event.hpp"

namespace vantorel {

// What a loop that ended without a provider failure leaves: its record, the turn controls the
// outcome words as addresses, and how many worker turns were lost (each counts toward the turn
// limit, though it left no reply in the transcript).
struct LoopResult : ConversationRecord {
  std::optional<TurnControl> worker_control;
  std::optional<TurnControl> supervisor_control;
  std::uint32_t lost_worker_turns = 0;
};

inline constexpr std::string_view kNoopSettledText =
    "the agent and the supervisor repeated {} no-op exchanges (no tool activity, and the same "
    "agent reply each time); settled on the work already done";
inline constexpr std::string_view kNoInstructionSettledText =
    "the supervisor judged the work incomplete but gave no next instruction, even asked again; "
    "settled on the work already done";
inline constexpr std::string_view kUnparseableSettledText =
    "the supervisor's answer did not parse as a decision ({}), even asked again; settled on the "
    "work already done";

// Runs passes of a worker turn and, with a user, a supervisor turn until an end: the observer's
// stop, no supervisor, the turn limit, a settled exchange, a decision, or a provider failure
// (returned as the error). A classified failure of a command-only worker's turn is a lost turn:
// it counts toward the turn limit; one whose cause no instruction can heal (the turn could not
// start, the harness is missing, the account is refused, the model is unknown, the quota is
// spent, the turn was cancelled) ends the loop at once; any other is waited out as the state's
// pacing says and then offered to the supervisor. A conversation whose worker has taken no turn
// never ends as a completion: the supervisor's `Done` then ends it with the lost turn's error.
// Notes waiting in the state's inbox when a worker turn begins all reach that turn, in the
// instruction it answers (`Queued`); notes that came during a worker turn give the worker one
// more turn with all of them before the supervisor decides (`Interrupted`) when one of them is
// for the worker, while a note for the supervisor alone reaches its next request (`Queued`);
// notes that came while the supervisor decided wait for the next worker turn, or for the end.
// An operator's redirects of a worker turn are told and kept in the transcript whether the turn
// was taken or failed. `observed` runs worker turns with a live event sink.
std::expected<LoopResult, ProviderError> conversation_loop(
    ConversationState& state, const Skill& skill, const std::string& task,
    const std::optional<ResolvedUser>& user, bool observed, const ConversationObserver& observer);

// Takes the pending notes out of the state's inbox without waiting; none without an inbox.
std::vector<TakenNote> take_pending_notes(ConversationState& state);

// Records a taken note as delivered to `delivered_to` (the party that reads it first), so that the
// supervisor's requests hold it and its criterion joins the completion criterion, acknowledges it
// with `disposition`, and returns the note.
Note accept_note(ConversationState& state, TakenNote& taken, const NoteDisposition& disposition,
                 NoteAddressee delivered_to = NoteAddressee::worker);

// `accept_note` of each taken note in order, with one disposition; the notes in order.
std::vector<Note> accept_notes(ConversationState& state, std::vector<TakenNote>& taken,
                               const NoteDisposition& disposition);

// Takes the provider's judge decisions and keeps copies under `turn` (extending that turn's
// entry when it is the last one).
std::vector<JudgeDecisionRecord> collect_judge_decisions(ConversationState& state,
                                                         std::uint64_t turn);

}  // namespace vantorel
