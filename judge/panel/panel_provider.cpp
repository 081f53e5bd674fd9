// A split provider: bookkeeping over its skill runner and judges, and panel calls that run the
// judges side by side.
#include "judge/panel/panel_provider.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/error/exception_text.hpp"
#include "base/error/try.hpp"
#include "judge/panel/panel_merge.hpp"

namespace vantorel {
namespace {

// A participant's slot, written only by its own thread until the thread is joined.
template <class Answer>
struct PanelSlot {
  // Once ask has returned, one of the two fields is set: the result when the call came back, even
  // with a provider error inside it, or the exception's text when it threw.
  std::optional<JudgeResult<Answer>> result;
  std::optional<std::string> abnormal;  // what the judge's code threw
};

// The judges' locks cover the judges' providers and nothing else. The list of decisions has no
// lock, so calls that supervise, take decisions or reset must not overlap on one panel.
class PanelProvider final : public Provider {
 public:
  // Takes ownership of the skill runner and the judges. The runner must not be null and there must
  // be at least one judge, because the methods below use both without checking.
  PanelProvider(std::unique_ptr<Provider> skill_runner, std::vector<JudgeEntry> judges)
      : skill_(std::move(skill_runner)), judges_(std::move(judges)) {}

  // Asks the judges alone and stops at the first that is not command only; the skill runner has no
  // say in the answer.
  bool is_command_only() const override {
    for (const JudgeEntry& judge : judges_) {
      // run_panel holds this same lock for the length of a judge's call, so here and in the other
      // methods that take it, the caller waits until a running call has ended.
      std::lock_guard lock(*judge.lock);
      if (!judge.provider->is_command_only()) return false;
    }
    return true;
  }

  void reset() override {
    skill_->reset();
    for (JudgeEntry& judge : judges_) {
      std::lock_guard lock(*judge.lock);
      judge.provider->reset();
    }
    // Decisions that nobody has taken yet are dropped as well, so they cannot mix with those of
    // the next run.
    decisions_.clear();
  }

  std::vector<TurnRecord> turn_records() const override {
    return collect(&Provider::turn_records, [](TurnRecord& record, const std::string& label) {
      record.judge_label = label;
    });
  }

  std::vector<ProcessRecord> process_records() const override {
    return collect(&Provider::process_records, [](ProcessRecord& record, const std::string& label) {
      record.judge_label = label;
    });
  }

  std::optional<TurnControl> worker_turn_control() const override {
    return skill_->worker_turn_control();
  }

  // Control of the supervisor's turn comes from the first judge in the list, so the order of the
  // judges matters here.
  std::optional<TurnControl> supervisor_turn_control() const override {
    const JudgeEntry& first = judges_.front();
    std::lock_guard lock(*first.lock);
    return first.provider->supervisor_turn_control();
  }

  std::vector<JudgeDecisionRecord> take_judge_decisions() override {
    // Decisions pile up over successive supervise calls until they are taken. The exchange leaves
    // an empty list, so no record is handed out twice.
    return std::exchange(decisions_, {});
  }

  void set_history_scope(const std::optional<HistoryScope>& scope) override {
    skill_->set_history_scope(scope);
    for (JudgeEntry& judge : judges_) {
      // Each judge gets its own copy of the scope, because the label written into it differs. A
      // lone judge receives the scope unchanged, and an absent scope is passed on as absent.
      std::optional<HistoryScope> own = scope;
      if (own && judges_.size() >= 2) own->judge = judge.label;
      std::lock_guard lock(*judge.lock);
      judge.provider->set_history_scope(own);
    }
  }

  // The label given to the panel is ignored: run_panel sets each judge's own label just before
  // asking it.
  void set_label(const std::string&) override {}
  // The judges' turn states are collected in run_panel and travel in the decision records, so
  // there is none to return here.
  std::optional<JudgeTurnState> take_turn_state() override { return std::nullopt; }
  std::vector<LabelledEvents> take_labelled_events() override { return {}; }

  std::expected<AgentReply, ProviderError> respond(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    return skill_->respond(skill, conversation, history_name);
  }

  std::expected<AgentReply, ProviderError> respond_with_stop(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ToolStopCallback& stop) override {
    return skill_->respond_with_stop(skill, conversation, history_name, stop);
  }

  std::expected<AgentReply, ProviderError> respond_observed(
      const Skill& skill, const Conversation& conversation,
      const std::optional<std::string>& history_name, const ActionSink& sink) override {
    return skill_->respond_observed(skill, conversation, history_name, sink);
  }

  std::expected<UserReply, ProviderError> play_user(
      const std::string& persona, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    // The first judge able to play the user is asked, on the calling thread. If it fails, its
    // error is returned and no later judge is tried.
    for (JudgeEntry& judge : judges_) {
      if (!judge.can_play_user) continue;
      std::lock_guard lock(*judge.lock);
      return judge.provider->play_user(
          persona, conversation, panel_history_name(judges_.size(), judge.label, history_name));
    }
    return std::unexpected(ProviderError::invalid("no judge in the panel can play the user"));
  }

  std::expected<SupervisorAnswer, ProviderError> supervise(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name) override {
    // The variants with and without evidence differ just in the provider method they call, so both
    // pass that call to decide and share its threading and merging.
    return decide(history_name, [&](Provider& judge, const std::optional<std::string>& name) {
      return judge.supervise(query, conversation, name);
    });
  }

  std::expected<SupervisorAnswer, ProviderError> supervise_with_evidence(
      const SupervisorQuery& query, const Conversation& conversation,
      const std::optional<std::string>& history_name, const EvidenceContext& evidence) override {
    return decide(history_name, [&](Provider& judge, const std::optional<std::string>& name) {
      return judge.supervise_with_evidence(query, conversation, name, evidence);
    });
  }

  std::expected<Verdict, ProviderError> judge(const JudgeQuery& query,
                                              const Conversation& conversation) override {
    return verdict(query, [&](Provider& judge) { return judge.judge(query, conversation); });
  }

  std::expected<Verdict, ProviderError> judge_with_evidence(
      const JudgeQuery& query, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    return verdict(query, [&](Provider& judge) {
      return judge.judge_with_evidence(query, conversation, evidence);
    });
  }

  std::expected<Assessment, ProviderError> assess(const std::string& request,
                                                  const Conversation& conversation) override {
    return assessment([&](Provider& judge) { return judge.assess(request, conversation); });
  }

  std::expected<Assessment, ProviderError> assess_with_evidence(
      const std::string& request, const Conversation& conversation,
      const EvidenceContext& evidence) override {
    return assessment([&](Provider& judge) {
      return judge.assess_with_evidence(request, conversation, evidence);
    });
  }

 private:
  // The skill runner's records, then each judge's; a panel of two or more labels its judges'.
  template <class Record, class Label>
  std::vector<Record> collect(std::vector<Record> (Provider::*read)() const,
                              const Label& label) const {
    // Calling through the member pointer still dispatches virtually, so each provider's own
    // override runs.
    std::vector<Record> records = ((*skill_).*read)();
    for (const JudgeEntry& judge : judges_) {
      // The inner block frees the lock as soon as the records are copied out, so labelling them
      // does not hold up the judge.
      std::vector<Record> own;
      {
        std::lock_guard lock(*judge.lock);
        own = ((*judge.provider).*read)();
      }
      for (Record& record : own) {
        if (judges_.size() >= 2) label(record, judge.label);
        records.push_back(std::move(record));
      }
    }
    return records;
  }

  template <class Call>
  std::expected<Verdict, ProviderError> verdict(const JudgeQuery& query, const Call& call) {
    std::vector<std::size_t> participants;
    for (std::size_t i = 0; i < judges_.size(); ++i) {
      // Every judge can answer a boolean query. For a number, a panel whose second judge of three
      // cannot score gives participants 0 and 2, and these positions travel with the results so
      // that labels still match.
      if (query.kind == JudgeKind::boolean || judges_[i].can_score_number)
        participants.push_back(i);
    }
    // The merge function is called with no results on purpose, as it holds the error message for
    // this case.
    if (participants.empty()) return merge_verdicts(judges_, query.kind, {});
    // The false means that turn states are not taken from the judges, as the verdict merge has no
    // use for them.
    auto results = BASE_TRY(run_panel<Verdict>(
        "judge", participants, false, [&](Provider& judge, std::size_t) { return call(judge); }));
    return merge_verdicts(judges_, query.kind, std::move(results));
  }

  template <class Call>
  std::expected<Assessment, ProviderError> assessment(const Call& call) {
    std::vector<std::size_t> participants;
    for (std::size_t i = 0; i < judges_.size(); ++i) {
      if (judges_[i].can_assess) participants.push_back(i);
    }
    if (participants.empty()) return merge_assessments(judges_, {});
    auto results = BASE_TRY(run_panel<Assessment>(
        "assess", participants, false, [&](Provider& judge, std::size_t) { return call(judge); }));
    return merge_assessments(judges_, std::move(results));
  }

  template <class Call>
  std::expected<SupervisorAnswer, ProviderError> decide(
      const std::optional<std::string>& history_name, const Call& call) {
    std::vector<std::size_t> participants;
    std::vector<std::optional<std::string>> names;
    // All judges take part in a completion decision, so a judge's position in names equals its
    // index in the panel. The names are complete before any thread starts and are just read
    // afterwards.
    for (std::size_t i = 0; i < judges_.size(); ++i) {
      participants.push_back(i);
      names.push_back(panel_history_name(judges_.size(), judges_[i].label, history_name));
    }
    auto results = BASE_TRY(run_panel<SupervisorAnswer>(
        "supervise", participants, true,
        [&](Provider& judge, std::size_t index) { return call(judge, names[index]); }));
    // Runs on the calling thread after all judge threads are joined, so appending to decisions_
    // cannot race with them. When a thread could not start or a judge threw, this is not reached
    // and no decision is recorded.
    return merge_decisions(judges_, std::move(results), decisions_);
  }

  // Asks every participant at once, one thread each, and gathers the answers in participant
  // order. Every started thread is joined before this returns. A thread that cannot start, or a
  // judge whose code throws, fails the whole call with an error naming that judge. A lone
  // participant is asked on the calling thread: there is nothing to overlap, and a thread's
  // start and end are a large share of a quick judge's cost.
  template <class Answer, class Call>
  std::expected<std::vector<JudgeResult<Answer>>, ProviderError> run_panel(
      std::string_view role, const std::vector<std::size_t>& participants, bool take_state,
      const Call& call) {
    // Sized once, before any thread starts, because each thread holds a reference to its slot and
    // a resize would leave that reference dangling.
    std::vector<PanelSlot<Answer>> slots(participants.size());
    const auto ask = [this, &call, take_state](PanelSlot<Answer>& slot, std::size_t index) {
      // An exception that leaves a thread's function ends the program, so whatever a judge throws
      // is turned into text here and reported after the join.
      try {
        JudgeEntry& judge = judges_[index];
        // One lock covers the label, the call and the turn state, so no other user of this judge
        // can come between them and the state belongs to this call.
        std::lock_guard lock(*judge.lock);
        judge.provider->set_label(judge.label);
        JudgeResult<Answer> result{index, call(*judge.provider, index), std::nullopt};
        // The state is taken whether the call gave an answer or an error, so a failed judge's
        // record can carry it too.
        if (take_state) result.turn_state = judge.provider->take_turn_state();
        slot.result = std::move(result);
      } catch (...) {
        slot.abnormal = base::exception_text(std::current_exception(),
                                             "an exception that is not a standard one");
      }
    };
    std::vector<std::thread> threads;
    std::optional<ProviderError> not_started;
    if (participants.size() == 1) {
      ask(slots[0], participants[0]);
    } else {
      // Space for all threads is set aside while none is running, so adding one later moves no
      // others.
      threads.reserve(participants.size());
      for (std::size_t n = 0; n < participants.size(); ++n) {
        const std::size_t index = participants[n];
        try {
          // The index is copied because the loop variable is gone once the thread runs. The
          // references to ask and the slot stay valid because the threads are joined before this
          // function leaves.
          threads.emplace_back([&ask, &slot = slots[n], index] { ask(slot, index); });
        } catch (const std::exception& error) {
          not_started = ProviderError::provider(
              fmt::format("{}[{}]", role, judges_[index].label),
              fmt::format("the panel could not start a thread for judge `{}`: {}",
                          judges_[index].label, error.what()),
              ProviderFailureKind::Other);
          // Leaves the loop instead of returning: threads already running use locals of this
          // function, and destroying a thread that was not joined would end the program.
          break;
        }
      }
    }
    for (std::thread& thread : threads) thread.join();
    // Must come before slots are read, since the slots of judges that were not started hold
    // neither a result nor an error text.
    if (not_started) return std::unexpected(std::move(*not_started));
    std::vector<JudgeResult<Answer>> results;
    for (std::size_t n = 0; n < slots.size(); ++n) {
      // The first judge in list order that threw decides the error, and the other answers are
      // dropped. An ordinary provider error does not stop here; it stays inside its result and is
      // handled by the merge.
      if (slots[n].abnormal) {
        const std::string& label = judges_[participants[n]].label;
        return std::unexpected(ProviderError::provider(
            fmt::format("{}[{}]", role, label),
            fmt::format("judge `{}` stopped abnormally: {}", label, *slots[n].abnormal),
            ProviderFailureKind::Other));
      }
      results.push_back(std::move(*slots[n].result));
    }
    return results;
  }

  std::unique_ptr<Provider> skill_;
  std::vector<JudgeEntry> judges_;
  // Filled by merge_decisions with one record per judge for each completed supervise round, and
  // emptied by take_judge_decisions or reset.
  std::vector<JudgeDecisionRecord> decisions_;
};

}  // namespace

std::unique_ptr<Provider> make_panel_provider(std::unique_ptr<Provider> skill_runner,
                                              std::vector<JudgeEntry> judges) {
  return std::make_unique<PanelProvider>(std::move(skill_runner), std::move(judges));
}

}  // namespace vantorel
