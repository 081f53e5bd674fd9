// The worker's turn with its session and control fallbacks.
#include "judge/bridge/agent_turn.hpp"

#include <fmt/format.h>

#include "judge/bridge/turn_run.hpp"
#include "judge/prompt/transcript_render.hpp"
#include "judge/provider/provider_tree.hpp"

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

}  // namespace

std::expected<RespondPayload, ProviderError> choose_bridlewick_turn(BridlewickProvider& provider,
                                                                    const TurnSettings& settings,
                                                                    const LiveEventCallback& live) {
  if (provider.stream) return run_bridlewick_stream_turn(provider, settings, live);
  auto report = run_bridlewick_turn(provider, "respond", settings);
  if (!report) return std::unexpected(std::move(report.error()));
  if (const auto* result = report->picked_result(); result && result->events && live) {
    for (const auto& event : *result->events) {
      if (live(event)) break;
    }
  }
  return turn_reply(*report);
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
    settings =
        with_history_labels(copy_mock_harness(std::move(settings), provider.mock_harness), labels);
    return choose_bridlewick_turn(provider, settings, live);
  };
  auto without_session = [&] { return attempt(std::nullopt, false, inlined_prompt(conversation)); };
  if (!session) return without_session();

  const std::string prompt = last_user_content(conversation);
  TurnControlSlot& slot = provider.state.agent;
  const WarningLine& warn = provider.state.warn;
  auto sink = [&](const std::string& line) { emit_warning(warn, line); };
  if (provider.control) {
    auto controlled = attempt(session, true, prompt);
    if (controlled) {
      require_control_socket(slot, cwd, sink);
      return controlled;
    }
    if (error_mentions_turn_control(controlled.error())) {
      warn_no_turn_control(slot, render_provider_error(controlled.error()), sink);
    } else if (error_mentions_no_session(controlled.error())) {
      warn_no_turn_control(
          slot,
          "the agent harness does not support --session, which --control needs for an address",
          sink);
      return without_session();
    } else {
      return controlled;
    }
  }
  auto with_session = attempt(session, false, prompt);
  if (!with_session && error_mentions_no_session(with_session.error())) {
    sink(
        "vantorel: warning — the agent harness does not support --session; retrying without it "
        "(re-inlining the transcript)");
    return without_session();
  }
  return with_session;
}

}  // namespace vantorel
