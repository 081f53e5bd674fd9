#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/run/member_engine.hpp"

namespace tessaloom::testing {

// How one run of a member ends under the fake engine.
enum class FakeEnd { Settled, Incomplete, Died, Unstartable };

// What the fake engine does for one run of a member: wait for others, sleep, emit a
// turn-message, then end.
struct FakeRun {
  // Members that must have started a run before this one goes on (waited for up to a minute):
  // runs meant to overlap then overlap whatever the machine's pace.
  std::vector<std::string> await_started;
  std::chrono::milliseconds sleep{0};
  FakeEnd end = FakeEnd::Settled;
  LivenessRule rule = LivenessRule::Heartbeat;    // for Died
  std::string text = "fake engine cannot start";  // for Unstartable
  bool heartbeat = false;                         // run a heartbeat writer around the sleep
};

// A member engine for tests: each member follows its script (one entry per run, the last entry
// repeated), ends as told, writes its report as a real engine does, and the engine records how
// often and how concurrently each member ran.
class FakeMemberEngine final : public MemberEngine {
 public:
  void script(const std::string& member, std::vector<FakeRun> runs);

  EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                    const WatchdogTimeouts& timeouts,
                    const std::filesystem::path& member_dir) override;

  int runs(const std::string& member) const;
  // The most runs of one member that were in progress at the same moment.
  int max_concurrent(const std::string& member) const;
  // The most runs of any members that were in progress at the same moment.
  int max_concurrent_overall() const;
  // Member names in the order their runs started.
  std::vector<std::string> started() const;
  // Waits until the member has started at least `count` runs; false on timeout.
  bool wait_started(const std::string& member, int count, std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<FakeRun>> scripts_;
  std::map<std::string, int> runs_;
  std::map<std::string, int> active_;
  std::map<std::string, int> max_active_;
  int active_overall_ = 0;
  int max_active_overall_ = 0;
  std::vector<std::string> started_;
};

// Engines for both kinds of member backed by one fake.
MemberEngines fake_engines(const std::shared_ptr<FakeMemberEngine>& fake);

}  // namespace tessaloom::testing
