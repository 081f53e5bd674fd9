#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/event/emitter.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_launch.hpp"
#include "app/run/relaunch_ends.hpp"
#include "app/run/run_env.hpp"
#include "app/run/signal_watch.hpp"

namespace tessaloom {

// Runs one member's turn (harness member) or conversation (judge member) to its end on the
// calling thread. The engine emits its own events, writes the member's report, and reports every
// failure as its outcome (died or unstartable), never by throwing.
class MemberEngine {
 public:
  virtual ~MemberEngine() = default;
  virtual EngineOutcome run(const MemberLaunch& launch, const EventEmitter& emitter,
                            const WatchdogTimeouts& timeouts,
                            const std::filesystem::path& member_dir) = 0;
  // The run has settled: none of its members runs or starts again. What an engine kept going
  // for the run's members after they ended stops here, before the run records its end.
  virtual void run_settled() {}
};

// Starts one thread of a run (a launch thread or a clock thread) running `body`; throws
// std::system_error when the system cannot start it, as std::thread does.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The engines a run hands its members to, by kind, chosen by whoever starts the run (the `run`
// verb gives the engines of this build). An absent engine is one this build does not have: its
// members end unstartable, saying so. `start_thread` (std::thread) and `open_inotify`
// (inotify_init1) are left empty but for tests that need to see how a run answers a thread the
// system refuses or a system without inotify.
struct MemberEngines {
  std::shared_ptr<MemberEngine> harness;
  std::shared_ptr<MemberEngine> judge;
  ThreadStarter start_thread;
  InotifyOpener open_inotify;
};

// One lock per member of a run, so that a member's engine never runs twice at once in the same
// member directory: a clock firing or a wave that reaches a member whose engine still runs waits
// for that run to end before it starts the next.
class MemberRunLocks {
 public:
  explicit MemberRunLocks(const MemberLaunches& launches);
  // The member's lock; nothing for a name the run does not have.
  std::mutex* find(std::string_view member) const;

 private:
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks_;
};

// What every thread that starts members shares for the whole run, read-only.
struct LaunchContext {
  std::shared_ptr<const MemberLaunches> launches;
  std::shared_ptr<const MemberEngines> engines;
  std::shared_ptr<MemberRunLocks> run_locks;
  WatchdogTimeouts timeouts;
  ThreadStarter start_thread;  // empty: std::thread, or a reused thread for a launch
  // Records the ends of the members launched again after firings (none: nothing records them).
  std::shared_ptr<RelaunchEnds> relaunch_ends;
};

// Ends a member the run or the user asked to stop before it started: member-died, cause
// cancelled, with no member-started before it, since nothing of it ran.
EngineOutcome end_stopped_before_launch(const EventEmitter& emitter);

// Emits member-started, runs the member's engine to its end and gives its outcome. A member asked
// to stop by then (its stop file or the run's, or a stop this process took) is not started at
// all: end_stopped_before_launch.
EngineOutcome dispatch_member_engine(const LaunchContext& context, std::string_view member,
                                     const MemberLaunch& launch, const EventEmitter& emitter);

// Starts a thread of the run through the engines' starter (std::thread when none is set).
std::thread start_run_thread(const LaunchContext& context, std::function<void()> body);

// Runs `body` on a thread of the run that nobody joins: the engines' starter's thread, detached,
// when one is set, else a reused thread. Throws std::system_error when the system refuses it.
void start_detached_run_thread(const LaunchContext& context, std::function<void()> body);

// Ends a member that could not run: publishes member-died (rule unstartable, cause spawn, the
// text trimmed and tail-bounded) and gives the unstartable outcome with the full text. Never
// throws: when even the event cannot be built, the outcome still comes back.
EngineOutcome end_unstartable(const EventEmitter& emitter, const std::string& text);

// "cannot start this member's engine thread: {}" with the system's error of `failure`.
std::string engine_thread_failure_text(const std::exception_ptr& failure);

// "the member's engine failed: {}" (or without the reason when the failure carries none).
std::string engine_failure_text(const std::exception_ptr& failure);

// "the run's scheduler failed: {}" (or without the reason when the failure carries none): the
// end of a scheduled member whose clock the run could no longer keep.
std::string scheduler_failure_text(const std::exception_ptr& failure);

}  // namespace tessaloom
