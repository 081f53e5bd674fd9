#pragma once

// Judge-side turns of a `bridlewick` provider (the simulated user, the supervisor, judges and
// the assessment), with their session and control fallbacks, and the operations by which the
// engine sets, reads and resets the provider's per-conversation state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/control_slot.hpp"
#include "judge/bridge/turn_report.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/engine/history_scope.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/posture/judge_posture.hpp"

namespace vantorel {

struct BridlewickProvider;

// Which judge-side turn to run: its role, the session and directory, whether it asks for control,
// the posture it runs under and the conversation turn it judges (a label of its history).
struct JudgeTurnPlan {
  std::string_view role;
  HistoryRole history_role = HistoryRole::user;
  std::optional<std::string> session;
  std::optional<std::string> cwd;
  bool control = false;
  std::optional<JudgePosture> posture;
  std::uint64_t turn = 0;
};

// One judge-side turn: role words "user" and "supervisor" (history role user), "judge", "assess".
// Never streamed. With a session and control requested on a provider with `control`, a refusal of
// control retries with the session alone and a refusal of `--session` without either; a refusal
// of `--session` without control retries without it. The prompt is the same for every attempt.
std::expected<TurnReport, ProviderError> run_bridlewick_judge_turn(BridlewickProvider& provider,
                                                                   const JudgeTurnPlan& plan,
                                                                   const std::string& prompt);

// The simulated user's next message.
std::expected<UserPayload, ProviderError> run_bridlewick_user_turn(
    BridlewickProvider& provider, const std::string& persona,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session);

// Empties the run records, the started processes, both control slots (agent side first) and the
// judge turn state; the label and the history scope stay.
void reset_bridlewick_provider(BridlewickProvider& provider);
void set_bridlewick_label(BridlewickProvider& provider, std::string label);
void set_bridlewick_history_scope(BridlewickProvider& provider, std::optional<HistoryScope> scope);

// The supervisor turns' tool events, moved out under the provider's label ("bridlewick" without
// one); nothing when there are none.
std::vector<std::pair<std::string, std::vector<ToolEvent>>> take_labelled_records(
    BridlewickProvider& provider);

// Moves the judge turn state (recorded posture and supervisor tool events) out.
JudgeTurnState take_bridlewick_turn_state(BridlewickProvider& provider);

// The turn control a side recorded: its address, why it had none, or nothing yet.
RecordedControl judge_recorded_control(const BridlewickProvider& provider);
RecordedControl agent_recorded_control(const BridlewickProvider& provider);

}  // namespace vantorel
