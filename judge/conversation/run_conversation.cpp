// The conversation entry: build, converse, judge, assess, and assemble the outcome.
#include "judge/conversation/run_conversation.hpp"

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "judge/conversation/conversation_timing.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/engine/usage_totals.hpp"
#include "judge/note/undelivered.hpp"
#include "judge/panel/provider_tree_runtime.hpp"
#include "judge/prompt/note_sections.hpp"
#include "judge/prompt/prompts.hpp"

namespace vantorel {
namespace {

// Takes a snapshot of the state at the moment of failure: timing and process records are read from
// the provider now, so `state.provider` must already be set. The `failed_` fields are copied from
// the state, and a caller whose loop ended normally replaces the transcript and usage with the
// loop's own.
ConversationFailure failure_of(const ConversationState& state, ProviderError error) {
  ConversationFailure failure{conversation_timing(state), state.provider->process_records(),
                              state.judge_decisions,
                              EngineError{EngineError::Run{std::move(error)}}};
  failure.failed_worker_turn = state.failed_worker_turn;
  failure.transcript = state.failed_transcript;
  failure.usage = state.failed_usage;
  return failure;
}

// How the inbox is closed once the loop has ended: the answer every note still waiting gets.
Undelivered loop_end_reason(const std::expected<LoopResult, ProviderError>& result) {
  if (!result) {
    return {Undelivered::MemberSettled{
        fmt::format("the conversation failed: {}", fmt_provider_error(result.error()))}};
  }
  if (result->completion_reason)
    return {Undelivered::ConversationCompleted{*result->completion_reason}};
  if (result->settled_reason) return {Undelivered::MemberSettled{*result->settled_reason}};
  if (result->stopped_early) {
    return {Undelivered::MemberSettled{
        "the run was short-circuited before it reached a completion decision"}};
  }
  return {Undelivered::MemberSettled{"the conversation ended without a completion decision"}};
}

// Built anew for each judging call, so the history files are those the provider's records name at
// that time. The provider must be set, since it is dereferenced here.
EvidenceContext evidence_of(const ConversationState& state) {
  return EvidenceContext{state.worktree, worker_history_files(*state.provider), state.artifacts};
}

// Fills at most one of the two outputs: the address for an open control, the reason for an
// unavailable one. Without a control both keep what they held, so an outcome then has neither an
// address nor a reason.
void set_control(const std::optional<TurnControl>& control, std::optional<TurnAddress>& address,
                 std::optional<std::string>& unavailable) {
  if (!control) return;
  if (const auto* open = std::get_if<TurnControl::Open>(&control->value)) {
    address = open->address;
  } else {
    unavailable = std::get<TurnControl::Unavailable>(control->value).reason;
  }
}

// Closes an inbox the conversation still holds when it goes away, as never opened or as
// dropped; a regular close before changes nothing.
struct InboxDropGuard {
  // Held by reference, so the state must outlive the guard.
  ConversationState& state;
  ~InboxDropGuard() {
    if (state.note_inbox) settle_inbox_on_drop(*state.note_inbox, state.loop_opened);
  }
};

}  // namespace

// Runs the loop and then closes the inbox, whether the loop succeeded or failed. The result is
// only read on the way and is returned unchanged, so the close cannot hide a loop error.
std::expected<LoopResult, ProviderError> drive_conversation(ConversationState& state,
                                                            const ResolvedConfig& config,
                                                            bool observed,
                                                            const ConversationObserver& observer) {
  // Set before the loop starts, so that if the loop is left by an exception, `InboxDropGuard`
  // still settles the inbox as one whose conversation had opened.
  state.loop_opened = true;
  auto result =
      conversation_loop(state, config.skill, config.task, config.user, observed, observer);
  if (!state.note_inbox) return result;
  // Notes that came as the supervisor called the work done: a criterion among them still joins
  // the completion criterion, judged after the loop, so its note was judged with that decision.
  // The others reach nobody; held taken until the close, they are answered with how it ended.
  std::vector<TakenNote> unread;
  // Pending notes are taken only after a completion decision. When the loop failed, settled or
  // stopped early, they stay in the inbox and are answered by the close below.
  if (result && result->completion_reason) {
    for (TakenNote& taken : take_pending_notes(state)) {
      if (taken.note().criterion) {
        accept_note(state, taken, {NoteDisposition::JudgedWith{*result->completion_reason}});
      } else {
        unread.push_back(std::move(taken));
      }
    }
  }
  // Runs after the late criteria were accepted, because the close answers what is still waiting,
  // and those notes are to be answered as judged instead.
  state.note_inbox->close_note_inbox(encode_undelivered(loop_end_reason(result)));
  return result;
}

// Sets the history scope before asking, so the call does not run under a scope left by an earlier
// one. The pair of bounds stays empty because a boolean query has no scale.
std::expected<Verdict, ProviderError> judge_eval_with_evidence(
    ConversationState& state, const std::string& criterion,
    const std::vector<TranscriptMessage>& transcript) {
  state.provider->set_history_scope(HistoryScope{state.session, std::nullopt});
  return state.provider->judge_with_evidence(
      JudgeQuery{criterion, JudgeKind::boolean, std::nullopt}, transcript, evidence_of(state));
}

std::expected<Verdict, ProviderError> judge_numeric_eval_with_evidence(
    ConversationState& state, const std::string& criterion, double min, double max,
    const std::vector<TranscriptMessage>& transcript) {
  // Checked before the provider is touched, so a reversed scale costs no model call. A scale from
  // 5 to 1 is refused, while equal bounds such as 3 and 3 pass. In `judge_evals` the error ends
  // the judging and reaches the host as a `ConversationFailure`.
  if (min > max) {
    return std::unexpected(
        ProviderError::invalid(fmt::format("numeric judge scale has min ({}) greater than max ({})",
                                           prompt_number(min), prompt_number(max))));
  }
  state.provider->set_history_scope(HistoryScope{state.session, std::nullopt});
  return state.provider->judge_with_evidence(
      JudgeQuery{criterion, JudgeKind::numeric, std::pair{min, max}}, transcript,
      evidence_of(state));
}

// Follows the same order as the two judge calls, scope first and then the query with fresh
// evidence, but sends a free request and gets text back instead of a value to test.
std::expected<Assessment, ProviderError> assess_conversation(
    ConversationState& state, const std::string& request,
    const std::vector<TranscriptMessage>& transcript) {
  state.provider->set_history_scope(HistoryScope{state.session, std::nullopt});
  return state.provider->assess_with_evidence(request, transcript, evidence_of(state));
}

namespace {

// The completion criterion the notes and the configuration ask for, judged on the transcript;
// nothing without one.
std::expected<void, ProviderError> judge_completion_criterion(ConversationState& state,
                                                              const ResolvedConfig& config,
                                                              const LoopResult& loop,
                                                              ConversationOutcome& outcome) {
  // Reads the delivered notes from the state, so this must run after `drive_conversation`, which
  // may still accept criteria that arrived late.
  const std::optional<std::string> criterion =
      render_criteria_section(collect_note_criteria(config.done_when, state.delivered_notes));
  if (!criterion) return {};
  auto verdict = BASE_TRY(judge_eval_with_evidence(state, *criterion, loop.transcript));
  // A verdict that holds a number instead of a boolean gives a null pointer here and counts as not
  // passed. The pointer looks into `verdict`, so it has to be read before the verdict is moved
  // into the list below.
  const bool* passed = std::get_if<bool>(&verdict.value);
  outcome.completion_criterion = CompletionCriterion{*criterion, passed && *passed};
  outcome.verdicts.push_back(EvalVerdict{std::move(verdict), *criterion, false});
  return {};
}

// Whether the conversation is satisfied: the criterion's verdict where there is one, else not at
// the turn limit and not settled short of a decision.
void settle_satisfaction(const ResolvedConfig& config, const LoopResult& loop,
                         ConversationOutcome& outcome) {
  // Lost turns use up the limit as replies do: with `max_turns` at 5, three replies and two lost
  // turns reach it. Without `config.user` the limit is never reported as reached, however many
  // turns were taken.
  const std::uint64_t taken = assistant_count(loop.transcript) + loop.lost_worker_turns;
  const bool at_limit = config.user && taken >= config.max_turns;
  // With a criterion its verdict alone decides. A conversation that passes on its last permitted
  // turn is satisfied and still reports that the limit was reached.
  if (outcome.completion_criterion) {
    outcome.satisfied = outcome.completion_criterion->passed;
    outcome.turn_limit_reached = at_limit;
  } else if (at_limit) {
    outcome.satisfied = false;
    outcome.turn_limit_reached = true;
  } else {
    outcome.satisfied = !loop.settled_reason;
    outcome.turn_limit_reached = false;
  }
}

// Judges the evals one after another in configuration order and adds one summary and one verdict
// for each. The completion criterion's verdict, if there is one, already stands first in
// `outcome.verdicts`, so positions there may be one ahead of those in `outcome.evals`. The first
// failed call returns at once and leaves the remaining evals unjudged.
std::expected<void, ProviderError> judge_evals(ConversationState& state,
                                               const ResolvedConfig& config, const LoopResult& loop,
                                               ConversationOutcome& outcome) {
  for (const ResolvedEval& eval : config.evals) {
    if (const auto* numeric = std::get_if<NumericEval>(&eval)) {
      auto verdict = BASE_TRY(judge_numeric_eval_with_evidence(
          state, numeric->criterion, numeric->min, numeric->max, loop.transcript));
      // A verdict without a number falls back to the bottom of the scale, so on a scale from 1 to
      // 5 it is summarized as 1. The summary copies the score and reason before the verdict is
      // moved away.
      const double* score = std::get_if<double>(&verdict.value);
      outcome.evals.push_back(EvalSummary{numeric->criterion, verdict.reason, true, false,
                                          score ? *score : numeric->min});
      outcome.verdicts.push_back(EvalVerdict{std::move(verdict), numeric->criterion, true});
    } else {
      const auto& boolean = std::get<BooleanEval>(eval);
      auto verdict = BASE_TRY(judge_eval_with_evidence(state, boolean.criterion, loop.transcript));
      const bool* passed = std::get_if<bool>(&verdict.value);
      outcome.evals.push_back(
          EvalSummary{boolean.criterion, verdict.reason, false, passed && *passed, 0});
      outcome.verdicts.push_back(EvalVerdict{std::move(verdict), boolean.criterion, false});
    }
  }
  return {};
}

// The assessment the configuration asks for; its usage counts toward the conversation's.
std::expected<void, ProviderError> ask_assessment(ConversationState& state,
                                                  const ResolvedConfig& config, LoopResult& loop,
                                                  ConversationOutcome& outcome) {
  if (!config.assessment) return {};
  // A failed call returns here, before the loop's usage is changed.
  auto assessment = BASE_TRY(assess_conversation(state, *config.assessment, loop.transcript));
  add_usage(loop.usage, assessment.usage);
  outcome.assessment = std::move(assessment.text);
  return {};
}

// Everything after the loop: the judging, the assessment and the outcome that holds the loop's
// record with the timing and children as they stand at the end.
std::expected<ConversationOutcome, ProviderError> judge_conversation(ConversationState& state,
                                                                     const ResolvedConfig& config,
                                                                     LoopResult& loop) {
  // Filled step by step and handed out only when each step succeeded; an error on the way discards
  // it, including verdicts already given.
  ConversationOutcome outcome;
  BASE_TRY_VOID(judge_completion_criterion(state, config, loop, outcome));
  settle_satisfaction(config, loop, outcome);
  BASE_TRY_VOID(judge_evals(state, config, loop, outcome));
  BASE_TRY_VOID(ask_assessment(state, config, loop, outcome));

  // Moved only after the last step that can fail. The steps above read `loop.transcript`, and when
  // one of them fails, `run_conversation` still copies the transcript and usage out of the loop.
  // Moving earlier would leave both with emptied values. The timing and processes are assigned
  // after this line so that the loop's record does not overwrite them.
  static_cast<ConversationRecord&>(outcome) = std::move(static_cast<ConversationRecord&>(loop));
  // The judging after the loop ran children and took time of its own.
  outcome.timing = conversation_timing(state);
  outcome.processes = state.provider->process_records();
  set_control(loop.worker_control, outcome.control, outcome.control_unavailable);
  set_control(loop.supervisor_control, outcome.supervisor_control,
              outcome.supervisor_control_unavailable);
  outcome.max_turns = config.max_turns;
  return outcome;
}

}  // namespace

// Builds the provider, drives the loop, then judges, and turns an error from any of the three into
// a `ConversationFailure` with as much of the record as exists by then. `plan` is taken by value,
// so `config` can refer into it for the whole call while other members are moved out.
std::expected<ConversationOutcome, ConversationFailure> run_conversation(
    ConversationPlan plan, const ProviderFactories& factories,
    const ConversationObserver& observer) {
  const ResolvedConfig& config = plan.config;
  auto built = build_running_provider(config.provider, factories, plan.spawn_hook);
  if (!built) {
    // The drop guard does not exist yet and the inbox still belongs to the plan, so it has to be
    // closed by hand here. Otherwise waiting notes would get no answer from this path.
    if (plan.note_inbox) {
      plan.note_inbox->close_note_inbox(encode_undelivered({Undelivered::NoConversation{
          "the conversation's note inbox was dropped before any turn opened"}}));
    }
    return std::unexpected(ConversationFailure{std::nullopt, {}, {}, std::move(built.error())});
  }
  ConversationState state;
  state.session = config.session;
  state.launch = plan.launch;
  state.max_turns = config.max_turns;
  state.settle_on_noop = config.settle_on_noop;
  state.provider = std::move(*built);
  state.spawn_hook = plan.spawn_hook;
  state.lost_turn_pacing = plan.lost_turn_pacing;
  state.host_waits = std::move(plan.host_waits);
  state.note_inbox = std::move(plan.note_inbox);
  // Declared after `state`, so it is destroyed first and finds the inbox still alive. It covers
  // each return below as well as an exception.
  const InboxDropGuard inbox_guard{state};

  // Stands in when the host gave no observer, and never asks the engine to stop. The loop can
  // therefore call its observer without testing it, while the separate flag tells it whether
  // anyone is listening.
  const ConversationObserver quiet = [](const EngineEvent&) { return false; };
  auto looped =
      drive_conversation(state, config, static_cast<bool>(observer), observer ? observer : quiet);
  if (!looped) return std::unexpected(failure_of(state, std::move(looped.error())));
  auto outcome = judge_conversation(state, config, *looped);
  if (!outcome) {
    // The loop itself succeeded, so its own transcript, usage and worker control replace what
    // `failure_of` took from the state. `loop_ended` lets the host tell a failure in the judging
    // from one in the conversation.
    ConversationFailure failure = failure_of(state, std::move(outcome.error()));
    failure.loop_ended = true;
    failure.transcript = looped->transcript;
    failure.usage = looped->usage;
    set_control(looped->worker_control, failure.control, failure.control_unavailable);
    return std::unexpected(std::move(failure));
  }
  // The two results have different error types, so the value is moved out and wrapped again
  // instead of returning `outcome` itself.
  return std::move(*outcome);
}

}  // namespace vantorel
