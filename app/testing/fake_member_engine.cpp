// A member engine for tests: each member follows a script of runs, ends as told and writes its
// report as a real engine does.
#include "app/testing/fake_member_engine.hpp"

#include <algorithm>
#include <thread>

#include "app/run/heartbeat_writer.hpp"
#include "app/run/member_report.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom::testing {

// Replaces the whole script but keeps the member's run count: a script set after two runs is
// entered at index 2, or at its last entry if it is shorter.
void FakeMemberEngine::script(const std::string& member, std::vector<FakeRun> runs) {
  std::lock_guard lock(mutex_);
  scripts_[member] = std::move(runs);
}

// Holds the lock only to update the counters and to wait on them; sleeping, emitting and writing
// the report happen without it, so runs on several threads can overlap.
EngineOutcome FakeMemberEngine::run(const MemberLaunch& launch, const EventEmitter& emitter,
                                    const WatchdogTimeouts& timeouts,
                                    const std::filesystem::path& member_dir) {
  (void)launch;
  (void)timeouts;
  // Runs without a member label are all counted under the empty name.
  const std::string member = emitter.labels.member.value_or("");
  FakeRun step;
  {
    std::lock_guard lock(mutex_);
    const int index = runs_[member]++;
    const auto& script = scripts_[member];
    // With two entries, indexes 0, 1, 2 and 3 pick entries 0, 1, 1 and 1. A member with no script
    // keeps the default FakeRun, which settles without sleeping.
    if (!script.empty()) step = script[std::min<std::size_t>(index, script.size() - 1)];
    // The increment happens inside the comparison, so the peak includes this run.
    max_active_[member] = std::max(max_active_[member], ++active_[member]);
    max_active_overall_ = std::max(max_active_overall_, ++active_overall_);
    started_.push_back(member);
  }
  changed_.notify_all();
  {
    std::unique_lock lock(mutex_);
    // Counts starts, not active runs, so a member that has already finished satisfies the wait,
    // and an empty list passes at once. The result is ignored: after the time limit the run goes
    // on anyway.
    changed_.wait_for(lock, base::testing::kHangBound, [&] {
      return std::all_of(step.await_started.begin(), step.await_started.end(),
                         [&](const std::string& other) { return runs_[other] > 0; });
    });
  }

  {
    // This block bounds the writer's life: it is destroyed after the sleep, before the turn
    // message is emitted.
    std::unique_ptr<HeartbeatWriter> heartbeat;
    if (step.heartbeat)
      heartbeat = spawn_heartbeat_writer(member_dir, std::chrono::steady_clock::now());
    if (step.sleep.count() > 0) std::this_thread::sleep_for(step.sleep);
  }
  base::Json message = base::Json::object();
  message["text"] = "fake turn of " + member;
  emit_event(emitter, EventKind::TurnMessage, std::move(message));

  EngineOutcome outcome;
  switch (step.end) {
    case FakeEnd::Settled:
    case FakeEnd::Incomplete: {
      base::Json report = base::Json::object();
      report["member"] = member;
      report["completion_reason"] = step.end == FakeEnd::Settled ? "done" : "not yet";
      outcome =
          write_member_report(emitter, std::move(report), step.end == FakeEnd::Settled, member_dir);
      break;
    }
    case FakeEnd::Died: {
      FailureDisposition disposition;
      disposition.rule = step.rule;
      disposition.detail = "fake engine died";
      emit_event(emitter, EventKind::MemberDied, failure_disposition_to_value(disposition));
      outcome = engine_outcome::Died{disposition};
      break;
    }
    // Emits the same event kind as Died; the Spawn cause and the returned Unstartable tell the two
    // apart.
    case FakeEnd::Unstartable: {
      FailureDisposition disposition;
      disposition.cause = FailureCause::Spawn;
      disposition.detail = step.text;
      emit_event(emitter, EventKind::MemberDied, failure_disposition_to_value(disposition));
      outcome = engine_outcome::Unstartable{step.text};
      break;
    }
  }
  {
    // Lowered only after the ending has been written, so runs that overlap in that phase count as
    // concurrent too.
    std::lock_guard lock(mutex_);
    --active_[member];
    --active_overall_;
  }
  changed_.notify_all();
  return outcome;
}

int FakeMemberEngine::runs(const std::string& member) const {
  std::lock_guard lock(mutex_);
  // Uses find because operator[] would insert an entry, which a const method cannot do; an unknown
  // member gives 0.
  const auto found = runs_.find(member);
  return found == runs_.end() ? 0 : found->second;
}

int FakeMemberEngine::max_concurrent(const std::string& member) const {
  std::lock_guard lock(mutex_);
  const auto found = max_active_.find(member);
  return found == max_active_.end() ? 0 : found->second;
}

int FakeMemberEngine::max_concurrent_overall() const {
  std::lock_guard lock(mutex_);
  return max_active_overall_;
}

std::vector<std::string> FakeMemberEngine::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakeMemberEngine::wait_started(const std::string& member, int count,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return runs_[member] >= count; });
}

// Both slots hold the same object, so its counts and scripts cover both kinds of member.
MemberEngines fake_engines(const std::shared_ptr<FakeMemberEngine>& fake) {
  return MemberEngines{fake, fake};
}

}  // namespace tessaloom::testing
