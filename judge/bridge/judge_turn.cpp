// Judge-side turns of a `bridlewick` provider and its per-conversation state.
#include "judge/bridge/judge_turn.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <iterator>
#include <mutex>
#include <type_traits>

#include "base/error/try.hpp"
#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/session_ladder.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/prompt/transcript_render.hpp"

namespace vantorel {
namespace {

// Runs the judging side's turns and keeps what they leave in the provider's state. A plan becomes
// one context, from which the settings are built for each attempt the session ladder makes; the
// simulated user's turn writes its own prompt and takes the same path. Successful supervisor turns
// leave a posture and tool events, which stay until they are taken or reset. The label and the
// history scope are read as a turn starts, so they must be set before it.
std::optional<PostureRecord> posture_record(const std::optional<JudgePosture>& posture) {
  if (!posture || !posture->harness) return std::nullopt;
  return PostureRecord{posture->harness->mode, posture->harness->source, posture->harness->sources};
}

}  // namespace

std::expected<TurnReport, ProviderError> run_bridlewick_judge_turn(BridlewickProvider& provider,
                                                                   const JudgeTurnPlan& plan,
                                                                   const std::string& prompt) {
  BridlewickState& state = provider.state;
  const std::string_view role = plan.role;
  const HistoryRole history_role = plan.history_role;
  const std::optional<std::string>& session = plan.session;
  const std::optional<std::string>& cwd = plan.cwd;
  const std::optional<JudgePosture>& posture = plan.posture;
  const std::optional<PostureRecord> recorded_posture = posture_record(posture);

  JudgeTurnContext context;
  if (state.scope) context.history_name = role_history_name(*state.scope, history_role);
  // A posture replaces the provider's own judge configuration entirely, even when its list of
  // files is empty; the two are not merged.
  if (posture) {
    context.config_files = posture->config_files;
    context.events = posture->events;
  } else if (provider.judge_config) {
    context.config_files = {*provider.judge_config};
  }
  context.history_labels = build_history_labels(
      state.scope ? std::optional(state.scope->session) : std::nullopt, state.label,
      history_role == HistoryRole::user ? LabelRole::supervisor : LabelRole::judge, plan.turn);
  context.mock_harness = provider.mock_harness;
  context.cwd = cwd;
  context.prompt = prompt;

  // A judge-side prompt always carries the whole conversation, so every attempt sends it alike.
  const std::string address_dir = cwd.value_or(".");
  // Without a directory the ladder gets ".", while the turn's settings keep the absent value.
  const SessionLadder ladder{state.judge, address_dir, state.warn, ""};
  auto result = climb_session_ladder(
      ladder, first_session_attempt(session.has_value(), plan.control && provider.control),
      [&](SessionAttempt rung) {
        // The rung alone decides what is sent: the controlled one has session and control, the
        // plain session one drops control, and `no_session` drops both.
        const bool with_session = rung != SessionAttempt::no_session;
        return run_bridlewick_turn(
            provider, role, recorded_posture,
            build_judge_turn_settings(context, with_session ? session : std::nullopt,
                                      rung == SessionAttempt::controlled));
      });
  // A failed turn leaves here, so the recorded posture and the tool events of earlier turns stay
  // as they were.
  if (!result) return result;
  if (role == "supervisor" && posture) {
    // The latest posture overwrites the one before, also with nothing when it has no harness part,
    // whereas the events below add up over the turns.
    state.turn_state.posture = recorded_posture;
    if (posture->events) {
      auto events = collect_tool_events(*result);
      state.turn_state.tool_events.insert(state.turn_state.tool_events.end(),
                                          std::make_move_iterator(events.begin()),
                                          std::make_move_iterator(events.end()));
    }
  }
  return result;
}

std::expected<UserPayload, ProviderError> run_bridlewick_user_turn(
    BridlewickProvider& provider, const std::string& persona,
    const std::vector<TranscriptMessage>& conversation, const std::optional<std::string>& session) {
  const std::string prompt = fmt::format(
      "You are role-playing the USER in a conversation with an AI assistant. Stay in "
      "character:\n\n{}\n\nConversation so far (most recent last):\n{}\n\nWrite only the user's "
      "next message. Output the message text and nothing else.",
      persona, render_transcript(conversation, true));
  // Directory, control and posture keep their defaults, so this turn never asks for control and
  // can fall back only from its session to none.
  const JudgeTurnPlan plan{.role = "user",
                           .history_role = HistoryRole::user,
                           .session = session,
                           .turn = assistant_count(conversation)};
  const TurnReport report = BASE_TRY(run_bridlewick_judge_turn(provider, plan, prompt));
  RespondPayload reply = turn_reply(report);
  return UserPayload{std::move(reply.message), false, std::move(reply.usage)};
}

void reset_bridlewick_provider(BridlewickProvider& provider) {
  BridlewickState& state = provider.state;
  state.run_records.clear();
  provider.spawn.spawned.clear();
  // The lines already printed survive this, so a reason warned about once stays silent after a
  // reset.
  clear_side_control(state.agent);
  clear_side_control(state.judge);
  state.turn_state.posture.reset();
  state.turn_state.tool_events.clear();
}

void set_bridlewick_label(BridlewickProvider& provider, std::string label) {
  provider.state.label = std::move(label);
}

void set_bridlewick_history_scope(BridlewickProvider& provider, std::optional<HistoryScope> scope) {
  provider.state.scope = std::move(scope);
}

std::vector<std::pair<std::string, std::vector<ToolEvent>>> take_labelled_records(
    BridlewickProvider& provider) {
  // Taking the events leaves the recorded posture behind, and a second call finds nothing until
  // another supervisor turn adds some.
  std::vector<ToolEvent> events = std::exchange(provider.state.turn_state.tool_events, {});
  if (events.empty()) return {};
  std::vector<std::pair<std::string, std::vector<ToolEvent>>> out;
  out.emplace_back(provider.state.label.value_or("bridlewick"), std::move(events));
  return out;
}

JudgeTurnState take_bridlewick_turn_state(BridlewickProvider& provider) {
  // Takes the events along with the posture, so labelled records must be taken first if they are
  // wanted separately.
  return std::exchange(provider.state.turn_state, JudgeTurnState{});
}

// Returns a copy, which a later clear of the slot does not change.
RecordedControl judge_recorded_control(const BridlewickProvider& provider) {
  return provider.state.judge.recorded;
}

RecordedControl agent_recorded_control(const BridlewickProvider& provider) {
  return provider.state.agent.recorded;
}

}  // namespace vantorel
