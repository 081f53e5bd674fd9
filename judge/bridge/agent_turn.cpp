// The worker's turn with its session and control fallbacks.
#include "judge/bridge/agent_turn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/session_ladder.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/engine/history_scope.hpp"
#include "judge/prompt/transcript_render.hpp"

namespace vantorel {
namespace {

std::string inlined_prompt(const std::vector<TranscriptMessage>& conversation) {
  return fmt::format(
      "Conversation so far (most recent last):\n{}\n\nWrite only the assistant's next reply, "
      "following your system instructions. Output the reply text and nothing else.",
      render_transcript(conversation, true));
}

std::string last_user_content(const std::vector<TranscriptMessage>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (it->role == MessageRole::user) return it->content;
  }
  return "";
}

// Whether the named session holds the conversation that the newest instruction follows: the
// last worker turn whose tool made a session of it must have had it kept, as its report says. A
// turn lost before its tool made a session (a deadline, a refused request) left the session as
// the turn before it did; a turn whose record the driver could not write left the session
// behind, and with it every turn before it, the task included.
bool harness_holds_conversation(const BridlewickState& state) {
  const auto made_a_session = [](const TurnAttribution& record) {
    return !record.judge_side &&
           (record.session_id.has_value() ||
            std::ranges::any_of(record.candidates, [](const CandidateAttribution& candidate) {
              return candidate.session_id.has_value();
            }));
  };
  const auto last =
      std::ranges::find_if(state.run_records.rbegin(), state.run_records.rend(), made_a_session);
  return last != state.run_records.rend() && last->session_kept.value_or(false);
}

// What a turn on the named session is sent: the newest instruction when the harness holds the
// rest, else the whole conversation the worker should have seen (the task alone on a first turn).
std::string session_prompt(const BridlewickState& state,
                           const std::vector<TranscriptMessage>& conversation) {
  const bool only_the_task = conversation.size() <= 1;
  if (only_the_task || harness_holds_conversation(state)) return last_user_content(conversation);
  return inlined_prompt(conversation);
}

}  // namespace

std::expected<RespondPayload, ProviderError> choose_bridlewick_turn(BridlewickProvider& provider,
                                                                    const TurnSettings& settings,
                                                                    const LiveEventCallback& live) {
  if (provider.stream) return run_bridlewick_stream_turn(provider, settings, live);
  const TurnReport report =
      BASE_TRY(run_bridlewick_turn(provider, "respond", std::nullopt, settings));
  if (const auto* result = report.picked_result(); result && result->events && live) {
    for (const auto& event : *result->events) {
      if (live(event)) break;
    }
  }
  return turn_reply(report);
}

std::expected<RespondPayload, ProviderError> run_bridlewick_agent_turn(
    BridlewickProvider& provider, const std::string& system, const std::string& cwd,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session,
    const LiveEventCallback& live) {
  const auto labels = build_history_labels(
      provider.state.scope ? std::optional(provider.state.scope->session) : std::nullopt,
      provider.state.label, LabelRole::worker, assistant_count(conversation) + 1);
  auto attempt = [&](const std::optional<std::string>& attempt_session, bool control,
                     std::string prompt) {
    TurnSettings settings = build_agent_turn_settings(system, cwd, attempt_session, provider.stream,
                                                      control, std::move(prompt));
    // Every launch files its turns under the conversation's history name, whose length the
    // graph's check bounds; only the session differs from one launch to the next.
    if (settings.history_name && provider.state.scope) {
      settings.history_name = worker_history_name(provider.state.scope->session);
    }
    settings =
        with_history_labels(copy_mock_harness(std::move(settings), provider.mock_harness), labels);
    return choose_bridlewick_turn(provider, settings, live);
  };
  // With a session the harness holds the conversation, so only the newest instruction is sent.
  const SessionLadder ladder{provider.state.agent, cwd, provider.state.warn,
                             " (re-inlining the transcript)"};
  return climb_session_ladder(ladder, first_session_attempt(session.has_value(), provider.control),
                              [&](SessionAttempt rung) {
                                if (rung == SessionAttempt::no_session) {
                                  return attempt(std::nullopt, false, inlined_prompt(conversation));
                                }
                                return attempt(session, rung == SessionAttempt::controlled,
                                               session_prompt(provider.state, conversation));
                              });
}

}  // namespace vantorel
