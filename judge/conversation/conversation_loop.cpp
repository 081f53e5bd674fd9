// The conversation loop: one pass is a worker turn and, with a user, a supervisor turn; the
// observer hears every step and may stop the loop at any of them.
#include "judge/conversation/conversation_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/turn/turn_outcome.hpp"
#include "judge/conversation/conversation_timing.hpp"
#include "judge/conversation/lost_turn_pacing.hpp"
#include "judge/conversation/noop_tracker.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/engine/usage_totals.hpp"
#include "judge/prompt/note_sections.hpp"

namespace vantorel {
namespace {

// How often a pause after a lost turn looks whether the host asked the conversation to stop.
constexpr std::chrono::milliseconds kStopLookEvery{50};

std::string now_text() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return base::format_rfc3339_millis(std::max<std::int64_t>(ms, 0));
}

// "{text}" followed, when `detail` trimmed is not empty, by " ({label}: {detail})".
std::string with_detail(std::string text, std::string_view label, std::string_view detail) {
  const std::string_view trimmed = base::trim_white_space(detail);
  if (!trimmed.empty()) text += fmt::format(" ({}: {})", label, trimmed);
  return text;
}

// The account of a worker turn that failed, as the supervisor and the turn's event give it: the
// harness candidate that ran (or the last tried) of the last record the turn left, in the
// driver's word for how it ended, else the failure's own kind. A turn the host stopped was
// cancelled, whatever the stop made of it; a record whose candidate ended `ok` says nothing of
// the failure, which then is the session the driver could not keep (it has the tool's session
// id, and the report says the session was not kept), or the failure's kind.
LostTurn lost_turn_of(const std::vector<TurnRecord>& turn_records, ProviderFailureKind kind,
                      bool host_stopped) {
  std::optional<std::string> harness;
  std::optional<std::string> cause;
  if (!turn_records.empty() && !turn_records.back().attribution.candidates.empty()) {
    const TurnAttribution& record = turn_records.back().attribution;
    const auto& candidates = record.candidates;
    auto ran =
        std::ranges::find_if(candidates, [](const CandidateAttribution& c) { return c.ran; });
    const CandidateAttribution& candidate = ran != candidates.end() ? *ran : candidates.back();
    harness = candidate.harness_id;
    if (candidate.failure_kind) {
      cause = candidate.failure_kind;
    } else if (candidate.status != bridlewick::turn_status_word(bridlewick::TurnStatus::Ok)) {
      cause = candidate.status;
    } else if (record.session_kept == false && candidate.session_id) {
      cause = std::string(kSessionNotKeptCause);
    }
  }
  if (host_stopped) cause = std::string(failure_kind_word(ProviderFailureKind::Cancelled));
  return LostTurn{cause.value_or(std::string(failure_kind_word(kind))), std::move(harness)};
}

// What a failed turn's runs were billed, as their records tell it.
std::optional<bridlewick::Usage> spent_by(const std::vector<TurnRecord>& turn_records) {
  std::optional<bridlewick::Usage> spent;
  for (const TurnRecord& record : turn_records) add_usage(spent, record.attribution.usage);
  return spent;
}

// The kind of a worker's failure, when the provider gave one.
ProviderFailureKind failure_kind_of(const ProviderError& error) {
  const auto* failure = std::get_if<ProviderError::Provider>(&error.value);
  return failure != nullptr && failure->kind ? *failure->kind : ProviderFailureKind::Other;
}

// The worker's error with why the loop gave up on it, so the member's end says both.
ProviderError gave_up(ProviderError error, std::string_view why) {
  if (auto* failure = std::get_if<ProviderError::Provider>(&error.value)) {
    failure->message += fmt::format(" ({})", why);
  }
  return error;
}

// One run of the loop over a conversation state.
class Loop {
 public:
  Loop(ConversationState& state, const Skill& skill, const std::string& task,
       const std::optional<ResolvedUser>& user, bool observed, const ConversationObserver& observer)
      : state_(state),
        provider_(*state.provider),
        skill_(skill),
        task_(task),
        user_(user),
        observed_(observed),
        observer_(observer),
        worker_name_(worker_session_name(state.session, state.launch)),
        supervisor_name_(supervisor_session_name(state.session, state.launch)) {}

  // After a failed run: what the conversation had said and spent, into the state the failure is
  // built from.
  void keep_gathered() {
    state_.failed_transcript = transcript_;
    state_.failed_usage = totals_;
  }

  std::expected<LoopResult, ProviderError> run() {
    provider_.reset();
    provider_.set_history_scope(HistoryScope{state_.session, std::nullopt});
    state_.started_at = std::chrono::steady_clock::now();
    state_.worktree = skill_.path;
    state_.artifacts = user_ ? user_->artifacts : std::vector<std::string>{};
    state_.judge_decisions.clear();
    transcript_.push_back({MessageRole::user, task_, {}});

    for (;;) {
      std::vector<TakenNote> waiting = take_pending_notes(state_);
      std::ranges::move(accept_notes(state_, waiting, {NoteDisposition::Queued{}}),
                        std::back_inserter(unshown_));
      show_unshown_notes();
      // A lost turn was a turn all the same: the next one is numbered after it.
      const std::uint64_t turn = worker_turns_taken() + 1;
      const std::string instruction = transcript_.back().content;
      const std::string started = now_text();
      if (emit(EngineEvent::TurnStarted{started, instruction, turn, MessageRole::assistant})) {
        return finish(true, std::nullopt, std::nullopt);
      }

      const std::size_t records_before = worker_records().size();
      bool sink_stopped = false;
      auto reply = worker_turn(turn, sink_stopped);
      if (!reply) {
        // Taken before anything else: a stop that came while the turn ran is what ended it.
        const bool host_stopped = host_stop_requested();
        // The records the failed turn left: what its harness said, and any redirect an operator
        // made of it, which stands whatever became of the turn.
        std::vector<TurnRecord> records = worker_records();
        records.erase(records.begin(), records.begin() + std::min(records_before, records.size()));
        std::vector<std::string> redirections;
        for (const TurnRecord& record : records) {
          std::ranges::copy(record.attribution.redirections, std::back_inserter(redirections));
        }
        // Whatever follows, an error the loop returns now is this turn's.
        state_.failed_worker_turn = records;
        const LostTurn account =
            lost_turn_of(records, failure_kind_of(reply.error()), host_stopped);
        // A stop asked for while the turn failed ends the conversation with that failure.
        if (tell_redirections(redirections, turn, sink_stopped) ||
            emit(EngineEvent::TurnCompleted{started, now_text(), turn, spent_by(records),
                                            MessageRole::assistant, account})) {
          return std::unexpected(std::move(reply.error()));
        }
        auto lost = BASE_TRY(lost_turn(turn, std::move(reply.error()), account));
        state_.failed_worker_turn.reset();
        if (lost) return std::move(*lost);
        continue;
      }
      lost_in_a_row_ = 0;
      add_usage(totals_, reply->usage);
      // A redirected turn answers the operator's text, not the instruction it started with.
      const std::string& answered =
          reply->redirections.empty() ? instruction : reply->redirections.back();
      const bool settle =
          noop_.record(answered, reply->message, !reply->events.empty()) && state_.settle_on_noop;

      const std::string finished = now_text();
      bool stopped = tell_redirections(reply->redirections, turn, sink_stopped);
      if (!stopped) {
        stopped = emit(EngineEvent::Message{reply->message, turn, MessageRole::assistant}) ||
                  emit(EngineEvent::TurnCompleted{started, finished, turn, reply->usage,
                                                  MessageRole::assistant, std::nullopt,
                                                  reply->left_running});
      }
      transcript_.push_back({MessageRole::assistant, reply->message, std::move(reply->events)});
      if (stopped) return finish(true, std::nullopt, std::nullopt);
      if (!user_ || reply->done) return finish(false, std::nullopt, std::nullopt);
      if (worker_turns_taken() >= state_.max_turns) {
        return finish(false, std::nullopt, std::nullopt);
      }
      if (settle) {
        return finish(false, std::nullopt,
                      fmt::format(fmt::runtime(kNoopSettledText), kNoopRepeatsToSettle));
      }
      if (take_notes_after_worker_turn()) continue;
      auto ended = BASE_TRY(supervisor_turn(turn));
      if (ended) return std::move(*ended);
    }
  }

 private:
  bool emit(auto event) { return observer_(EngineEvent{std::move(event)}); }

  // Puts the notes accepted since the worker last read an instruction into the one it reads next:
  // before the instruction it has yet to answer (the task, or the supervisor's), or as the
  // instruction itself after a reply of its own. One message, because a worker whose harness
  // keeps the conversation is sent only the newest one.
  void show_unshown_notes() {
    if (unshown_.empty()) return;
    std::string section = render_notes_section(unshown_);
    unshown_.clear();
    TranscriptMessage& last = transcript_.back();
    if (last.role == MessageRole::assistant) {
      transcript_.push_back({MessageRole::user, std::move(section), {}});
    } else {
      last.content = section + "\n" + last.content;
    }
  }

  // The notes that came while the worker's turn ran. A note the worker is to read interrupts it:
  // the worker takes one more turn with every note that came before the supervisor decides. A
  // note for the supervisor alone interrupts nobody: it reaches the supervisor's request now, and
  // the worker reads it with the instruction that follows. Whether the worker takes that turn.
  bool take_notes_after_worker_turn() {
    std::vector<TakenNote> arrived = take_pending_notes(state_);
    const bool interrupts = std::ranges::any_of(arrived, [](const TakenNote& taken) {
      return taken.note().addressee != NoteAddressee::supervisor;
    });
    // The party that reads the notes first: the worker, in the turn they give it, else the
    // supervisor.
    const NoteAddressee first_read = interrupts ? NoteAddressee::worker : NoteAddressee::supervisor;
    for (TakenNote& taken : arrived) {
      const bool for_worker = taken.note().addressee != NoteAddressee::supervisor;
      unshown_.push_back(
          accept_note(state_, taken,
                      for_worker ? NoteDisposition{NoteDisposition::Interrupted{NoteParty::worker}}
                                 : NoteDisposition{NoteDisposition::Queued{}},
                      first_read));
    }
    return interrupts;
  }

  // Tells each redirect of worker turn `turn` and puts its text in the transcript as an
  // instruction the worker was given, stopping the telling (not the recording) at a stop; whether
  // the observer asked to stop, or `stopped` already.
  bool tell_redirections(const std::vector<std::string>& inputs, std::uint64_t turn, bool stopped) {
    for (const std::string& input : inputs) {
      if (!stopped) stopped = emit(EngineEvent::Redirected{input, turn});
      transcript_.push_back({MessageRole::user, input, {}});
    }
    return stopped;
  }

  // The provider's records of the worker's turns so far.
  std::vector<TurnRecord> worker_records() const {
    std::vector<TurnRecord> records = provider_.turn_records();
    std::erase_if(records, [](const TurnRecord& r) { return r.side != TurnSide::worker; });
    return records;
  }

  std::expected<AgentReply, ProviderError> worker_turn(std::uint64_t turn, bool& sink_stopped) {
    if (!observed_) return provider_.respond(skill_, transcript_, worker_name_);
    const ActionSink sink = [&](const bridlewick::ActionEvent& event) {
      if (auto tool = tool_event_from_action(event)) {
        if (emit(EngineEvent::Tool{std::move(*tool), turn})) return sink_stopped = true;
      }
      if (emit(EngineEvent::Action{event, turn})) sink_stopped = true;
      return sink_stopped;
    };
    return provider_.respond_observed(skill_, transcript_, worker_name_, sink);
  }

  SupervisorQuery query(std::uint64_t turn, std::optional<LostTurn> lost) const {
    return SupervisorQuery{
        std::move(lost),
        task_,
        user_->persona,
        state_.worktree,
        worker_name_,
        state_.delivered_notes,
        render_criteria_section(collect_note_criteria(user_->done_when, state_.delivered_notes)),
        static_cast<std::uint32_t>(turn)};
  }

  EvidenceContext evidence() const {
    return EvidenceContext{state_.worktree, worker_history_files(provider_), state_.artifacts};
  }

  std::uint64_t worker_turns_taken() const {
    return assistant_count(transcript_) + lost_worker_turns_;
  }

  // A worker turn that failed, with its account as the supervisor is told it: the error again
  // when the supervisor may not hear of it, when no instruction can heal its cause, when it used
  // up the turn limit or the lost turns allowed in a row, when its wait is longer than the pacing
  // allows or a stop cuts that wait short; else the supervisor's answer to the lost turn, asked
  // once the wait is over: the loop's end, or none to go on with its instruction.
  std::expected<std::optional<LoopResult>, ProviderError> lost_turn(std::uint64_t turn,
                                                                    ProviderError error,
                                                                    const LostTurn& account) {
    const auto* failure = std::get_if<ProviderError::Provider>(&error.value);
    if (!failure || !failure->kind || !user_ || !provider_.is_command_only() ||
        !instruction_may_heal(*failure->kind)) {
      return std::unexpected(std::move(error));
    }
    const ProviderFailureKind kind = *failure->kind;
    ++lost_worker_turns_;
    ++lost_in_a_row_;
    if (worker_turns_taken() >= state_.max_turns) {
      return std::unexpected(gave_up(
          std::move(error), fmt::format("the worker's turn was lost, and it was the last of the "
                                        "{} worker turns this conversation allows",
                                        state_.max_turns)));
    }
    const LostTurnPacing& pacing = state_.lost_turn_pacing;
    if (lost_in_a_row_ >= pacing.most_in_a_row()) {
      return std::unexpected(
          gave_up(std::move(error),
                  fmt::format("the worker's turn was lost {} times in a row", lost_in_a_row_)));
    }
    // The wait comes before the supervisor is asked: a supervisor that shares the worker's
    // service is likely limited too, and each of its answers is paid for.
    const auto pause = lost_turn_pause(pacing, lost_in_a_row_, kind, failure->message);
    if (!pause) return std::unexpected(gave_up(std::move(error), pause.error()));
    if (!wait_unless_stopped(*pause)) {
      return std::unexpected(gave_up(
          std::move(error), fmt::format("the conversation was stopped during the {} wait after it",
                                        wait_words(*pause))));
    }
    auto answer = provider_.supervise_with_evidence(query(turn, account), transcript_,
                                                    supervisor_name_, evidence());
    collect_judge_decisions(state_, turn);
    provider_.take_labelled_events();
    if (!answer) return std::unexpected(std::move(error));
    add_usage(totals_, answer->usage);
    if (auto* next = std::get_if<SupervisorDecision::Continue>(&answer->decision.value)) {
      transcript_.push_back({MessageRole::user, std::move(next->message), {}});
      return std::nullopt;
    }
    if (auto* done = std::get_if<SupervisorDecision::Done>(&answer->decision.value)) {
      // Nothing was done that the verdict could be about.
      if (assistant_count(transcript_) == 0) {
        return std::unexpected(
            gave_up(std::move(error),
                    "the supervisor called the work complete, but the worker has taken no turn"));
      }
      return finish(false, std::move(done->reason), std::nullopt);
    }
    return std::unexpected(std::move(error));
  }

  // Whether the host asked the conversation to stop: through its spawn hook (a stop file) or its
  // own flag (a condemnation).
  bool host_stop_requested() const {
    const HostWaitHooks& host = state_.host_waits;
    return (state_.spawn_hook && state_.spawn_hook->stop_requested()) || (host.stop && host.stop());
  }

  // Waits `pause`, cut short by the host's stop; whether the whole wait passed.
  bool wait_unless_stopped(std::chrono::milliseconds pause) const {
    using std::chrono::steady_clock;
    const HostWaitHooks& host = state_.host_waits;
    const auto stopped = [&] { return host_stop_requested(); };
    if (host.waiting) host.waiting(true);
    const auto until = steady_clock::now() + pause;
    bool whole = true;
    for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
      if (stopped()) {
        whole = false;
        break;
      }
      std::this_thread::sleep_for(std::min<steady_clock::duration>(kStopLookEvery, until - now));
    }
    if (host.waiting) host.waiting(false);
    return whole;
  }

  // The supervisor's turn after worker turn `turn`: the loop's end, or none for the next pass.
  std::expected<std::optional<LoopResult>, ProviderError> supervisor_turn(std::uint64_t turn) {
    const std::string started = now_text();
    if (emit(EngineEvent::TurnStarted{started, transcript_.back().content, turn,
                                      MessageRole::user})) {
      return finish(true, std::nullopt, std::nullopt);
    }
    std::optional<bridlewick::Usage> own_totals;
    auto answer = provider_.supervise_with_evidence(query(turn, std::nullopt), transcript_,
                                                    supervisor_name_, evidence());
    const bool stopped = emit_judge_events(turn);
    BASE_TRY_VOID(answer);
    if (stopped) return finish(true, std::nullopt, std::nullopt);
    add_usage(totals_, answer->usage);
    add_usage(own_totals, answer->usage);

    // Notes that came while the supervisor decided stay in the inbox: the next worker turn takes
    // them, and the supervisor's next request holds them; a decision that ends the loop leaves
    // them to the conversation's end.
    SupervisorDecision& decision = answer->decision;
    const auto* done = std::get_if<SupervisorDecision::Done>(&decision.value);
    const std::string finished = now_text();
    auto* next = std::get_if<SupervisorDecision::Continue>(&decision.value);
    if ((next && emit(EngineEvent::Message{next->message, turn, MessageRole::user})) ||
        emit(EngineEvent::TurnCompleted{started, finished, turn, own_totals, MessageRole::user})) {
      return finish(true, std::nullopt, std::nullopt);
    }
    if (done) return finish(false, done->reason, std::nullopt);
    if (next) {
      transcript_.push_back({MessageRole::user, std::move(next->message), {}});
      return std::nullopt;
    }
    if (const auto* none = std::get_if<SupervisorDecision::NoInstruction>(&decision.value)) {
      return finish(
          false, std::nullopt,
          with_detail(std::string(kNoInstructionSettledText), "supervisor's reason", none->reason));
    }
    const auto& bad = std::get<SupervisorDecision::Unparseable>(decision.value);
    return finish(false, std::nullopt,
                  with_detail(fmt::format(fmt::runtime(kUnparseableSettledText), bad.error),
                              "supervisor's last answer", bad.answer));
  }

  // The judges' tool events and decisions of a supervisor turn, up to the first stop answer.
  bool emit_judge_events(std::uint64_t turn) {
    const std::vector<JudgeDecisionRecord> decisions = collect_judge_decisions(state_, turn);
    for (LabelledEvents& labelled : provider_.take_labelled_events()) {
      for (ToolEvent& event : labelled.events) {
        if (emit(EngineEvent::JudgeTool{labelled.label, std::move(event), turn})) return true;
      }
    }
    for (const JudgeDecisionRecord& record : decisions) {
      if (record.turn_state) {
        for (const ToolEvent& event : record.turn_state->tool_events) {
          if (emit(EngineEvent::JudgeTool{record.label, event, turn})) return true;
        }
      }
      if (emit(EngineEvent::JudgeDecided{record.label, record.kind, record.text, turn,
                                         record.decision})) {
        return true;
      }
    }
    return false;
  }

  LoopResult finish(bool stopped, std::optional<std::string> completion,
                    std::optional<std::string> settled) {
    return LoopResult{
        {totals_, conversation_timing(state_), std::move(transcript_), provider_.process_records(),
         state_.judge_decisions, std::move(completion), std::move(settled), stopped},
        provider_.worker_turn_control(),
        provider_.supervisor_turn_control(),
        lost_worker_turns_};
  }

  ConversationState& state_;
  Provider& provider_;
  const Skill& skill_;
  const std::string& task_;
  const std::optional<ResolvedUser>& user_;
  const bool observed_;
  const ConversationObserver& observer_;
  const std::string worker_name_;
  const std::string supervisor_name_;
  std::vector<TranscriptMessage> transcript_;
  std::vector<Note> unshown_;  // accepted, and not yet in an instruction the worker read
  std::optional<bridlewick::Usage> totals_;
  NoopTracker noop_;
  std::uint32_t lost_worker_turns_ = 0;
  std::uint32_t lost_in_a_row_ = 0;
};

}  // namespace

std::expected<LoopResult, ProviderError> conversation_loop(
    ConversationState& state, const Skill& skill, const std::string& task,
    const std::optional<ResolvedUser>& user, bool observed, const ConversationObserver& observer) {
  Loop loop(state, skill, task, user, observed, observer);
  auto result = loop.run();
  if (!result) loop.keep_gathered();
  return result;
}

std::vector<TakenNote> take_pending_notes(ConversationState& state) {
  std::vector<TakenNote> taken;
  if (!state.note_inbox) return taken;
  while (auto note = state.note_inbox->take_note()) taken.push_back(std::move(*note));
  return taken;
}

Note accept_note(ConversationState& state, TakenNote& taken, const NoteDisposition& disposition,
                 NoteAddressee delivered_to) {
  Note note = taken.note();
  state.delivered_notes.push_back(
      DeliveredNote{note.text, note.criterion, note.addressee, delivered_to});
  acknowledge_note(taken, disposition);
  return note;
}

std::vector<Note> accept_notes(ConversationState& state, std::vector<TakenNote>& taken,
                               const NoteDisposition& disposition) {
  std::vector<Note> notes;
  for (TakenNote& note : taken) notes.push_back(accept_note(state, note, disposition));
  return notes;
}

std::vector<JudgeDecisionRecord> collect_judge_decisions(ConversationState& state,
                                                         std::uint64_t turn) {
  std::vector<JudgeDecisionRecord> decisions = state.provider->take_judge_decisions();
  if (decisions.empty()) return decisions;
  if (state.judge_decisions.empty() || state.judge_decisions.back().turn != turn) {
    state.judge_decisions.push_back(JudgeDecisionTurn{turn, {}});
  }
  auto& kept = state.judge_decisions.back().decisions;
  kept.insert(kept.end(), decisions.begin(), decisions.end());
  return decisions;
}

}  // namespace vantorel
