#pragma once

// How a judge member's conversation ends the member: its queued notes settled with the end's
// reason, the attribution events, the final control.json for a finished conversation, and the
// member's report or death (a failed conversation cross-checked against the harness's own record
// of its last turn).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/event/emitter.hpp"
#include "app/judge_member/judge_observer.hpp"
#include "app/run/watched_engine.hpp"
#include "judge/conversation/conversation_outcome.hpp"
#include "judge/note/undelivered.hpp"

namespace tessaloom {

// Answers the notes the member's conversation has not taken in with how the member ended (the
// courier's settling).
using SettleNotes = std::function<void(const vantorel::Undelivered&)>;

// What the member's end needs besides the conversation's answer.
struct JudgeEndContext {
  EventEmitter emitter;
  std::filesystem::path member_dir;
  SettleNotes settle_notes;                    // empty without a bound notes spool
  std::optional<std::filesystem::path> notes;  // the spool directory, when it is bound
  std::shared_ptr<HoldEndCell> hold_end;
};

using ConversationResult =
    std::expected<vantorel::ConversationOutcome, vantorel::ConversationFailure>;

// The member's end for the conversation's answer; emits the attribution events and rewrites
// control.json on the way. The skeleton publishes what it gives (member-settled or member-died).
MemberEnd finish_judge_member(const JudgeEndContext& context, ConversationResult result);

// The harness's record of one candidate's turn in words: "the harness's own record for that turn
// says status {}, exit code {}, usage {}".
std::string describe_harness_record(const vantorel::CandidateAttribution& candidate);

// The text a hold or a turn boundary that saw a stop file ends the member with.
inline constexpr std::string_view kStoppedAtHoldText =
    "the conversation was stopped at its hold between turns";
inline constexpr std::string_view kCancelledBetweenTurnsText =
    "the conversation was stopped between turns because its run or member was cancelled";
inline constexpr std::string_view kCancelledMidTurnText =
    "the conversation was stopped mid-turn because its run or member was cancelled: the turn in "
    "flight was torn down";
// The end of a member whose worker's turn an operator's interrupt stopped (no redirection):
// the words that open its death's detail.
inline constexpr std::string_view kStoppedByInterruptText =
    "an operator's interrupt (`tessaloom interrupt` without `--input`) stopped its worker's turn, "
    "and its conversation ends with that turn";
inline constexpr std::string_view kQuiescentSettledText =
    "the run settled with only background members left, so this paced conversation ended at its "
    "hold rather than opening another turn";

}  // namespace tessaloom
