// Turning a judge member's conversation answer into the member's end.
#include "app/judge_member/judge_member_ending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/judge_member/judge_attribution_events.hpp"
#include "app/runstore/control_record.hpp"
#include "app/runstore/signals.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "judge/conversation/outcome_json.hpp"
#include "judge/error/engine_error.hpp"

namespace tessaloom {
namespace {

using vantorel::ConversationFailure;
using vantorel::ConversationOutcome;
using vantorel::Undelivered;

// How a finished conversation ended, as its queued notes are told.
Undelivered undelivered_of(const ConversationOutcome& outcome) {
  std::string reason;
  if (outcome.completion_criterion) {
    reason = fmt::format("its supervisor judged {} {}", outcome.completion_criterion->text,
                         outcome.completion_criterion->passed ? "satisfied" : "unsatisfied");
  } else if (outcome.settled_reason) {
    reason = *outcome.settled_reason;
  } else if (outcome.satisfied) {
    reason = "its conversation completed";
  } else {
    reason = "its conversation ended without completing";
  }
  if (outcome.satisfied) return Undelivered{Undelivered::ConversationCompleted{std::move(reason)}};
  return Undelivered{Undelivered::MemberSettled{std::move(reason)}};
}

// The report body; a body that cannot be built is written as null rather than lost.
base::Json report_body(const ConversationOutcome& outcome) {
  try {
    return vantorel::outcome_to_json(outcome);
  } catch (...) {
    return nullptr;
  }
}

// Where the worker's last turn stands once the conversation has answered: the address its report
// named, or why there is none.
Turn final_turn(const std::optional<vantorel::TurnAddress>& control,
                const std::optional<std::string>& unavailable) {
  if (control) {
    return turn::Open{Address{control->session, std::filesystem::path(control->session_dir),
                              std::filesystem::path(control->cwd)}};
  }
  if (unavailable) return turn::Unavailable{*unavailable};
  return turn::Unavailable{"this member's report named no controllable turn"};
}

bool no_boolean_eval_failed(const ConversationOutcome& outcome) {
  for (const auto& eval : outcome.evals) {
    if (!eval.numeric && !eval.passed) return false;
  }
  return true;
}

// The death of a conversation its hold stopped (`stopped` or `cancelled`), with the report of
// what the conversation had done by then.
member_end::Death stopped_at_hold(HoldEnd hold_end, base::Json report) {
  return member_end::Death{.cause = FailureCause::Cancelled,
                           .detail = std::string(hold_end == HoldEnd::stopped ? kStoppedAtHoldText
                                                 : hold_end == HoldEnd::cancelled_mid_turn
                                                     ? kCancelledMidTurnText
                                                     : kCancelledBetweenTurnsText),
                           .report = std::move(report)};
}

// A failed conversation as far as it went, in the shape of a finished one's report: the
// transcript, the worker's spend, the judges' decisions, timing and children.
ConversationOutcome gathered_outcome(const ConversationFailure& failure) {
  ConversationOutcome gathered;
  gathered.transcript = failure.transcript;
  gathered.usage = failure.usage;
  gathered.timing = failure.timing;
  gathered.processes = failure.processes;
  gathered.judge_decisions = failure.judge_decisions;
  gathered.control = failure.control;
  gathered.control_unavailable = failure.control_unavailable;
  return gathered;
}

member_end::Death died_with_report(FailureCause cause, std::string detail,
                                   const ConversationFailure& failure) {
  return member_end::Death{
      .cause = cause, .detail = std::move(detail), .report = report_body(gathered_outcome(failure))};
}

MemberEnd finish_outcome(const JudgeEndContext& context, ConversationOutcome outcome,
                         HoldEnd hold_end) {
  emit_judge_turn_attribution(context.emitter, outcome.timing);
  write_turn_control(context.member_dir, final_turn(outcome.control, outcome.control_unavailable),
                     context.notes);
  if (outcome.stopped_early && (hold_end == HoldEnd::stopped || hold_end == HoldEnd::cancelled ||
                                hold_end == HoldEnd::cancelled_mid_turn)) {
    return stopped_at_hold(hold_end, report_body(outcome));
  }
  if (outcome.stopped_early && hold_end == HoldEnd::quiescent) {
    outcome.settled_reason = std::string(kQuiescentSettledText);
    return member_end::Report{report_body(outcome), true};
  }
  const bool completed = outcome.satisfied && no_boolean_eval_failed(outcome);
  return member_end::Report{report_body(outcome), completed};
}

bool usage_shows_work(const std::optional<bridlewick::Usage>& usage) {
  if (!usage) return false;
  for (const auto& count : {usage->input_tokens, usage->output_tokens, usage->cache_read_tokens,
                            usage->cache_write_tokens}) {
    if (count && *count > 0) return true;
  }
  return usage->cost_usd && *usage->cost_usd > 0;
}

// The candidate the cross-check reads: of the last record that has candidates, the one that
// ran, else its last. A failed worker turn is read in the records it left alone (none when it
// left none: no earlier turn's record speaks of it); a judge's failure in the worker's own last
// record, never a judge's: what stands is the worker's turn, whatever the judge spent.
const vantorel::CandidateAttribution* cross_check_candidate(const ConversationFailure& failure) {
  std::vector<const vantorel::TurnRecord*> records;
  if (failure.failed_worker_turn) {
    for (const auto& record : *failure.failed_worker_turn) records.push_back(&record);
  } else if (failure.timing) {
    for (const auto& entry : failure.timing->attribution) {
      if (entry.record.side == vantorel::TurnSide::worker) records.push_back(&entry.record);
    }
  }
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto& candidates = (*it)->attribution.candidates;
    if (candidates.empty()) continue;
    for (const auto& candidate : candidates) {
      if (candidate.ran) return &candidate;
    }
    return &candidates.back();
  }
  return nullptr;
}

// Whether the harness's record shows a turn that answered: it ended `ok` and its tool exited 0
// (a turn served over a dialogue or a server has no exit of its own).
bool record_shows_answer(const vantorel::CandidateAttribution& candidate) {
  return candidate.status == "ok" && candidate.exit_code.value_or(0) == 0;
}

// Whether the record shows a turn that was done and paid for: answered, and spent something.
// An unreadable worker turn is carried only then, since its own record is all that says it ran.
bool record_shows_work(const vantorel::CandidateAttribution& candidate) {
  return record_shows_answer(candidate) && usage_shows_work(candidate.usage);
}

FailureCause cause_of(const vantorel::EngineError& error) {
  if (const auto* run = std::get_if<vantorel::EngineError::Run>(&error.value)) {
    if (const auto* provider = std::get_if<vantorel::ProviderError::Provider>(&run->error.value)) {
      if (provider->kind) return static_cast<FailureCause>(static_cast<int>(*provider->kind));
    }
  }
  return FailureCause::Unclassified;
}

// The judging turn a failure that is not the worker's came from, as the member's end names it;
// nothing for a failure that is no turn's (the conversation's own files, its configuration).
std::optional<std::string_view> judging_turn_words(const vantorel::EngineError& error) {
  const auto* run = std::get_if<vantorel::EngineError::Run>(&error.value);
  if (run == nullptr) return std::nullopt;
  const auto* provider = std::get_if<vantorel::ProviderError::Provider>(&run->error.value);
  if (provider == nullptr) return std::nullopt;
  const std::string_view context = provider->context;
  // "supervisor" of one judge, "supervise[label]" of a panel's.
  if (context.find("supervis") != std::string_view::npos || context == "user" ||
      context.ends_with(":user")) {
    return "the supervisor's turn";
  }
  if (context.find("assess") != std::string_view::npos) return "the assessment's turn";
  return "a judge's turn";
}

// A failure of the worker's own turn, cross-checked against the harness's record of it: only an
// unreadable turn can contradict its record; any other cause was read from it, or is what the
// judging layer made of a turn it read whole (a session the driver could not keep).
MemberEnd finish_worker_failure(const ConversationFailure& failure, FailureCause cause,
                                const std::string& text) {
  const auto* candidate = cross_check_candidate(failure);
  if (candidate == nullptr) return died_with_report(cause, text, failure);
  const std::string_view word = failure_cause_word(cause);
  if (cause == FailureCause::Protocol && record_shows_work(*candidate)) {
    ConversationOutcome carried = gathered_outcome(failure);
    carried.settled_reason = fmt::format(
        "the provider classified the worker's turn {}, but {}, so the turn it describes is "
        "carried rather than published as a death — {}",
        word, describe_harness_record(*candidate), text);
    return member_end::Report{report_body(carried), false};
  }
  if (candidate->failure_kind && static_cast<int>(vantorel::parse_failure_kind(
                                     *candidate->failure_kind)) == static_cast<int>(cause)) {
    return died_with_report(cause, text, failure);
  }
  return died_with_report(cause,
                          fmt::format("{} — the worker's turn was classified {}, while {}", text,
                                      word, describe_harness_record(*candidate)),
                          failure);
}

// Whether the conversation failed on a call whose answer came but could not be read.
bool failed_on_unreadable_answer(const vantorel::EngineError& error) {
  const auto* run = std::get_if<vantorel::EngineError::Run>(&error.value);
  return run != nullptr && vantorel::is_unreadable_answer(run->error);
}

// A failure of a judging turn (the supervisor's, a judge's, the assessment's). Only an answer
// that cannot be read leaves the worker's answered turn standing: it is carried into an
// incomplete report. Any other failure (a judge that exited non-zero whatever it printed, a
// refused key, a rate limit, a timeout, ...) is the member's death with the judge's cause and
// words, its report holding the worker's turns and spend; the worker's record says nothing of
// it, so it is never read as the worker's.
MemberEnd finish_judging_failure(const ConversationFailure& failure, FailureCause cause,
                                 const std::string& text) {
  const auto turn = judging_turn_words(failure.error);
  if (!turn) return died_with_report(cause, text, failure);
  const std::string_view word = failure_cause_word(cause);
  const auto* worker = cross_check_candidate(failure);
  const bool worker_answered = worker != nullptr && record_shows_answer(*worker);
  if (failed_on_unreadable_answer(failure.error) && worker_answered) {
    ConversationOutcome carried = gathered_outcome(failure);
    carried.settled_reason = fmt::format(
        "{} gave an answer that could not be read, while the worker's last turn answered ({}), "
        "so the worker's turn is carried rather than published as a death — {}",
        *turn, describe_harness_record(*worker), text);
    return member_end::Report{report_body(carried), false};
  }
  return died_with_report(
      cause,
      fmt::format("{} failed ({}){} — {}", *turn, word,
                  worker_answered ? ", after the worker's last turn answered" : "", text),
      failure);
}

MemberEnd finish_failure(const JudgeEndContext& context, const ConversationFailure& failure) {
  emit_judge_turn_attribution(context.emitter, failure.timing);
  const std::string text = vantorel::fmt_engine_error(failure.error);
  if (member_stop_requested(context.member_dir)) {
    return died_with_report(FailureCause::Cancelled, text, failure);
  }
  const FailureCause cause = cause_of(failure.error);
  // The operator stopped the turn: neither its harness nor its provider failed, and the member
  // ends as that stop says, its conversation kept as far as it went.
  if (cause == FailureCause::Cancelled && failure.failed_worker_turn &&
      std::ranges::any_of(*failure.failed_worker_turn, [](const vantorel::TurnRecord& record) {
        return record.attribution.stopped_by_interrupt;
      })) {
    return member_end::Death{.rule = LivenessRule::Signalled,
                             .cause = FailureCause::Cancelled,
                             .detail = fmt::format("{} — {}", kStoppedByInterruptText, text),
                             .report = report_body(gathered_outcome(failure))};
  }
  if (failure.failed_worker_turn) return finish_worker_failure(failure, cause, text);
  return finish_judging_failure(failure, cause, text);
}

Undelivered undelivered_of(const ConversationFailure& failure) {
  return Undelivered{Undelivered::MemberSettled{
      fmt::format("its conversation failed: {}", vantorel::fmt_engine_error(failure.error))}};
}

}  // namespace

std::string describe_harness_record(const vantorel::CandidateAttribution& candidate) {
  std::string usage = "none";
  if (candidate.usage) {
    base::Json counters = base::Json::object();
    const auto& u = *candidate.usage;
    if (u.input_tokens) counters["input_tokens"] = *u.input_tokens;
    if (u.output_tokens) counters["output_tokens"] = *u.output_tokens;
    if (u.cache_read_tokens) counters["cache_read_tokens"] = *u.cache_read_tokens;
    if (u.cache_write_tokens) counters["cache_write_tokens"] = *u.cache_write_tokens;
    if (u.cost_usd) {
      counters["cost_usd"] = std::isfinite(*u.cost_usd) ? base::Json(*u.cost_usd) : nullptr;
    }
    usage = base::to_compact_json(counters);
  }
  return fmt::format(
      "the harness's own record for that turn says status {}, exit code {}, usage {}",
      candidate.status, candidate.exit_code ? std::to_string(*candidate.exit_code) : "none", usage);
}

MemberEnd finish_judge_member(const JudgeEndContext& context, ConversationResult result) {
  if (context.settle_notes) {
    context.settle_notes(result ? undelivered_of(*result) : undelivered_of(result.error()));
  }
  const HoldEnd hold_end = context.hold_end ? context.hold_end->get() : HoldEnd::not_set;
  if (result) return finish_outcome(context, std::move(*result), hold_end);
  // The stop that ended the conversation at its hold also cuts short a provider call that still
  // follows it (the closing evaluation): the member ends as that stop says, and its turn is
  // published as the loop left it, as the outcome the evaluation would have made would say.
  const ConversationFailure& failure = result.error();
  if ((hold_end == HoldEnd::stopped || hold_end == HoldEnd::cancelled ||
       hold_end == HoldEnd::cancelled_mid_turn) &&
      cause_of(failure.error) == FailureCause::Cancelled) {
    emit_judge_turn_attribution(context.emitter, failure.timing);
    if (failure.loop_ended) {
      write_turn_control(context.member_dir,
                         final_turn(failure.control, failure.control_unavailable), context.notes);
    }
    return stopped_at_hold(hold_end, report_body(gathered_outcome(failure)));
  }
  return finish_failure(context, failure);
}

}  // namespace tessaloom
