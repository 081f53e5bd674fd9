#pragma once

// The watched-engine skeleton every member engine runs on: the member's work on an engine thread
// of its own, the launch thread watching it in slices with the heartbeat and activity rules,
// condemnation, the thread's release, and the member's end (report, death or unstartable).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/event/emitter.hpp"
#include "app/event/payloads.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/liveness.hpp"
#include "app/run/member_engine.hpp"
#include "app/run/member_report.hpp"
#include "app/run/run_env.hpp"
#include "app/run/watch_options.hpp"
#include "base/json/json.hpp"

namespace base {
class WakeupEvent;
}

namespace tessaloom {

// What a member's work shares with its watch for one run of the engine. `started` is the instant
// every stamp counts from; the work moves `last_activity_ms` at each sign of life, or sets
// `waiting` for as long as it waits at a hold between turns (the activity rule reads both), and
// reads `stop`, which a condemnation raises; every process the work starts is marked with
// `scratch_marker` (the member directory), so the rules can measure and end it.
struct WatchSignals {
  SteadyInstant started{};
  std::filesystem::path scratch_marker;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> last_activity_ms{0};
  std::atomic<bool> waiting{false};

  // Stamps a sign of life now.
  void mark_activity() {
    last_activity_ms.store(millis_since(started, std::chrono::steady_clock::now()));
  }

  // The stamp the activity rule reads at `now`: the last sign of life, or `now` itself while the
  // work waits, which it does only where the member is meant to (a hold between turns), so that
  // a waiting member needs no clock of its own to keep it looking alive.
  std::uint64_t activity_ms_at(SteadyInstant now) const {
    return waiting.load() ? millis_since(started, now) : last_activity_ms.load();
  }
};

// How a member's work ends the member, decided on the watching thread once the work answered.
namespace member_end {
// The member's report: written to report.json, then member-settled (completed or not).
struct Report {
  base::Json report;
  bool completed = true;
  // A completed member's report that its writer gives as JSON text (a harness member's driver
  // report), each piece in order to the function it is handed and ending between two tokens:
  // written in place of `report`, redacted on the way, never held whole or read back into a
  // value.
  std::function<void(const std::function<void(std::string_view)>&)> report_json;
  // What only the report holds, published in the events when report.json cannot be written.
  std::function<std::string()> keep_when_lost;
  // The firing of a scheduled member, or the launch of a relaunched one, this report is of: kept
  // under its own number as well (see member_report.hpp), which member-settled then names.
  RunNumber numbered;
};
// member-died with this rule and cause; `detail` is trimmed and bounded when published. A
// provider failure of a member that was asked to stop (its stop flag, or the run's or its own stop
// file) is published as cancelled, with kCancelledDuringTurnText unless the body already called it
// a cancellation in its own words: the stop, not its provider, ended it, and what the stopped tool
// printed as it died says nothing of why.
struct Death {
  LivenessRule rule = LivenessRule::ProviderFailure;
  FailureCause cause = FailureCause::Unclassified;
  std::string detail;
  std::vector<FallbackCandidate> candidates;
  // The failed turn's report as its writer gives it (see Report::report_json), written to
  // report.json before member-died: what the turn spent and said is kept however it ended.
  std::function<void(const std::function<void(std::string_view)>&)> report_json;
  // As Report::keep_when_lost.
  std::function<std::string()> keep_when_lost;
  // The report of a member whose work is a value (a judge member's conversation so far), written
  // to report.json before member-died with the death as published added under `died`, so the
  // report and the event never tell two ends. Used when `report_json` is empty.
  std::optional<base::Json> report;
  // As Report::numbered.
  RunNumber numbered;
};
// The member could not run at all (its work was refused): member-died, rule unstartable.
struct Unstartable {
  std::string text;
};
}  // namespace member_end

using MemberEnd = std::variant<member_end::Report, member_end::Death, member_end::Unstartable>;

// The detail of a member whose turn a cancellation stopped.
inline constexpr std::string_view kCancelledDuringTurnText =
    "its turn was stopped because its run or member was cancelled";

// One kind of member's work, as the skeleton runs it. `work` runs once, on the engine thread, and
// keeps what it produced in the body; `finish` and `answered_late` run on the watching thread and
// only after `work` has returned (the engine thread's message orders them), never both. A body
// is shared with the engine thread, which may outlive the watch after an unanswered
// condemnation, so it must own everything its work touches.
class WatchedBody {
 public:
  virtual ~WatchedBody() = default;

  // The engine's name in the skeleton's texts ("the {} engine ended without answering").
  virtual std::string_view engine_name() const = 0;

  // The member's work. It stamps `signals` on every sign of life, ends early once `stop` is
  // raised, and marks each child with the scratch marker. An exception it throws ends the member
  // as a provider failure whose detail keeps the exception's text.
  virtual void work(const std::shared_ptr<WatchSignals>& signals) = 0;

  // How the member ends, from what the work produced; may emit the work's own events first.
  virtual MemberEnd finish() = 0;

  // The work answered during a condemnation: what of its answer is still published before the
  // member's death (nothing by default).
  virtual void answered_late() {}

  // After a late answer: how many processes the work's own stop ended (its tool, what the tool
  // left), for a condemnation's count, which the work's stop may have beaten to them.
  virtual std::uint64_t processes_ended_by_stop() const { return 0; }

  // A rule is about to condemn the member, before its stop flag is raised.
  virtual void condemning(LivenessRule rule) { (void)rule; }

  // A bell the skeleton rings right after it raised the stop flag, for work that sleeps on
  // descriptors instead of looking at the flag on a clock; none by default.
  virtual std::shared_ptr<const base::WakeupEvent> stop_bell() const { return nullptr; }
};

// Runs `body` on an engine thread and watches it until the member has an outcome: heartbeat
// events on their cadence, the heartbeat and activity rules, a condemnation when one of them
// fires, then the member's end (its report, death or unstartable end, each published). The watch
// sleeps through the first slice and then until the next instant at which a rule could fire or a
// heartbeat event is due, so that a member that waits costs its watch a wake-up per event only.
// An engine that answered is joined; one that did not is left to end on its own. Never throws.
EngineOutcome run_watched_engine(std::shared_ptr<WatchedBody> body, const EventEmitter& emitter,
                                 const WatchdogTimeouts& timeouts,
                                 const std::filesystem::path& member_dir,
                                 const WatchOptions& options);

// Publishes member-died for `death` as given (detail trimmed and tail-bounded), with the path of
// the report the death left when one was written, and gives the died outcome.
EngineOutcome report_member_death(const EventEmitter& emitter, member_end::Death death,
                                  const std::optional<std::filesystem::path>& report = {});

}  // namespace tessaloom
