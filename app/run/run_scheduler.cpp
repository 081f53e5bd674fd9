// The run's scheduler: one thread keeping every scheduled member's clock, asleep in one wait for
// a change on an eventfd (in-process wake-ups) and an inotify watch of the signals directory,
// with the earliest next-fire deadline as its timeout. Without inotify it ticks every 100 ms, the
// pace of a clock that polls its signal files.
#include "app/run/run_scheduler.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/run/clock_rule.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_launch.hpp"
#include "app/run/member_stops.hpp"
#include "app/runstore/signals.hpp"
#include "base/error/exception_text.hpp"
#include "base/fs/change_wait.hpp"
#include "base/fs/wakeup_event.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

// What the coordinator's thread, the firing threads and the scheduler's thread share.
struct RunScheduler::Shared {
  std::filesystem::path run_dir;
  std::shared_ptr<QuiescenceLatch> latch;
  LaunchContext launch;
  InotifyOpener open_inotify;
  std::shared_ptr<base::WakeupEvent> wakeup;  // made with the thread

  std::mutex mutex;  // guards the fields below
  std::deque<MemberClock> added;
  bool finished = false;
  bool stop = false;
  // Set when the scheduler's thread ended on a failure: clocks added later end at once.
  std::optional<std::string> failed;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// One member's clock as the scheduler keeps it.
struct ClockState {
  MemberClock clock;
  const MemberLaunch* launch = nullptr;  // in clock.launch.launches, which the clock shares
  EventEmitter emitter;                  // the member's own
  std::set<std::string> dependents;
  bool judge = false;
  SteadyClock::time_point start;
  std::chrono::nanoseconds period{0};
  std::optional<SteadyClock::time_point> deadline;
  std::optional<ScheduleSignalFiles> signal_files;
  std::optional<EngineOutcome> last_outcome;

  // A firing in progress: its thread writes the outcome, then sets `fired`; the scheduler reads
  // the outcome only after it saw `fired` and joined the thread.
  bool running = false;
  std::thread firing;
  std::optional<EngineOutcome> fired_outcome;
  bool fired_failed = false;
  std::atomic<bool> fired{false};
};

// The member a signal file is for ("a.trigger" → "a"); "stop" (the run's) gives nothing and sets
// `everyone`; names that steer nobody give nothing.
std::optional<std::string> member_of_signal(const std::string& name, bool& everyone) {
  if (name == kRunStopFileName) {
    everyone = true;
    return std::nullopt;
  }
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view suffix = std::string_view(name).substr(dot + 1);
  if (suffix != "stop" && suffix != schedule_signal_word(ScheduleSignal::Trigger) &&
      suffix != schedule_signal_word(ScheduleSignal::Reset)) {
    return std::nullopt;
  }
  return name.substr(0, dot);
}

// The firing thread's body: the engine's run and the dependents it made eligible. Everything it
// throws becomes the member's end, so the scheduler always learns how the firing ended.
void run_firing(ClockState& state) noexcept {
  try {
    state.fired_outcome =
        run_member_firing(state.clock, *state.launch, state.emitter, state.dependents);
  } catch (...) {
    // Without memory for the text the member still ends, unstartable without a reason.
    const std::string text =
        base::text_or_empty([] { return engine_failure_text(std::current_exception()); });
    state.fired_outcome = end_clock_unstartable(state.clock, text);
    state.fired_failed = true;
  }
  state.fired.store(true, std::memory_order_release);
}

// The scheduler's thread.
class SchedulerLoop {
 public:
  explicit SchedulerLoop(std::shared_ptr<RunScheduler::Shared> shared)
      : shared_(std::move(shared)), signals_(signals_dir(shared_->run_dir)) {}

  void run() noexcept {
    try {
      loop();
    } catch (...) {
      fail(std::current_exception());
    }
  }

 private:
  void loop() {
    watch_.emplace(signals_, shared_->open_inotify);
    shared_->latch->on_quiet([wakeup = shared_->wakeup] { wakeup->signal(); });
    next_tick_ = SteadyClock::now() + kClockTick;
    base::DirectoryChanges changes;
    while (true) {
      const bool finished = take_inbox();
      collect_ended_firings();
      look_at_signals(std::move(changes));
      if (shared_->latch->count() == 0) everyone_ = true;
      collect_due_deadlines();
      evaluate_marked();
      if (finished && clocks_.empty()) return;
      changes = sleep();
    }
  }

  // Adopts the clocks handed over and reads the flags; gives whether no more clocks come.
  bool take_inbox() {
    std::deque<MemberClock> added;
    bool finished = false;
    {
      std::lock_guard lock(shared_->mutex);
      added.swap(shared_->added);
      finished = shared_->finished;
      if (shared_->stop && !stopping_) {
        stopping_ = true;
        everyone_ = true;
      }
    }
    for (auto& clock : added) adopt(std::move(clock));
    return finished;
  }

  void adopt(MemberClock clock) {
    auto state = std::make_unique<ClockState>();
    state->clock = std::move(clock);
    const std::string name = state->clock.member;
    const auto launch = state->clock.launch.launches->find(name);
    const auto member = state->clock.graph->members.find(name);
    if (launch == state->clock.launch.launches->end() ||
        member == state->clock.graph->members.end() || clocks_.contains(name)) {
      // Cannot happen with a planned graph; such a clock ends without ever firing.
      end_member_clock(state->clock, std::nullopt);
      return;
    }
    state->launch = &launch->second;
    state->judge = std::holds_alternative<VantorelMember>(member->second);
    state->emitter = member_emitter(state->clock.emitter, name, launch->second);
    state->dependents = member_dependents(*state->clock.graph, name);
    state->signal_files.emplace(signals_, name);
    state->start = SteadyClock::now();
    state->period = state->clock.first_delay;
    clocks_.emplace(name, std::move(state));
    marked_.insert(name);  // the look at its signal files when its clock starts
  }

  void collect_ended_firings() {
    if (running_ == 0) return;
    for (auto& [name, state] : clocks_) {
      if (!state->running || !state->fired.load(std::memory_order_acquire)) continue;
      state->firing.join();
      state->running = false;
      state->fired.store(false);
      --running_;
      state->last_outcome = std::move(state->fired_outcome);
      state->fired_outcome.reset();
      if (state->fired_failed || state->judge) {
        // A judge member paces its later turns inside its conversation; a failed firing ends
        // the member with it, and its clock's end says so in its directory.
        ended_.push_back(name);
        continue;
      }
      // The next firing is measured from the end of this one; signal files written while the
      // engine ran are looked at one tick after it, never at once.
      state->start = SteadyClock::now();
      state->period = std::chrono::seconds(state->clock.schedule.every);
      set_deadline(name, *state, state->start + kClockTick);
    }
    for (const auto& name : ended_) end_clock(name, std::nullopt);
    ended_.clear();
  }

  // Marks the members the signal files that appeared steer; without a watch, everyone at each
  // tick.
  void look_at_signals(SignalChanges changes) {
    const auto now = SteadyClock::now();
    if (watch_->active() || changes.rescan) {
      if (changes.rescan) everyone_ = true;
      for (const auto& name : changes.names) {
        if (auto member = member_of_signal(name, everyone_)) marked_.insert(std::move(*member));
      }
      // The directory went away: watch it again as soon as it is back, ticking meanwhile.
      if (!watch_->active() && !watch_->rewatch()) next_tick_ = now + kClockTick;
      return;
    }
    if (now < next_tick_) return;
    next_tick_ = now + kClockTick;
    (void)watch_->rewatch();
    everyone_ = true;
  }

  void collect_due_deadlines() {
    const auto now = SteadyClock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::string name = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      if (const auto found = clocks_.find(name); found != clocks_.end()) {
        found->second->deadline.reset();
      }
      marked_.insert(name);
    }
  }

  void evaluate_marked() {
    std::vector<std::string> names;
    if (everyone_) {
      for (const auto& [name, state] : clocks_) names.push_back(name);
    } else {
      names.assign(marked_.begin(), marked_.end());
    }
    everyone_ = false;
    marked_.clear();
    for (const auto& name : names) evaluate(name);
  }

  // What one look at a waiting member finds: the facts for the clock's rule, and the signal
  // entries behind them, to be taken if they act.
  struct MemberLook {
    ClockLook clock;
    std::optional<FreshSignal> reset;
    std::optional<FreshSignal> trigger;
  };

  MemberLook look_at(const std::string& name, const ClockState& state) const {
    MemberLook look;
    look.clock.stop = stopping_ || stop_requested(signals_, name);
    look.clock.quiet = shared_->latch->count() == 0;
    if (state.clock.schedule.resettable) {
      look.reset = state.signal_files->fresh(ScheduleSignal::Reset);
    }
    look.trigger = state.signal_files->fresh(ScheduleSignal::Trigger);
    look.clock.reset = look.reset.has_value();
    look.clock.trigger = look.trigger.has_value();
    look.clock.start = state.start;
    look.clock.period = state.period;
    look.clock.now = SteadyClock::now();
    return look;
  }

  // One look at a waiting member, and what the clock's rule makes of it: one step, so that no
  // member's files can hold the scheduler from its other clocks or from a stop.
  void evaluate(const std::string& name) {
    const auto found = clocks_.find(name);
    if (found == clocks_.end()) return;
    ClockState& state = *found->second;
    if (state.running) return;  // looked at when the firing ends
    const MemberLook look = look_at(name, state);
    const ClockDecision decision = decide_clock_step(look.clock);
    switch (decision.step) {
      case ClockStep::Stop:
      case ClockStep::Quiet:
        end_clock(name, std::nullopt);
        return;
      case ClockStep::Reset:
        state.signal_files->take(*look.reset);
        // The period stays: before the first firing the whole first delay is waited again.
        state.start = look.clock.now;
        emit_event(state.emitter, EventKind::CronReset, base::Json::object());
        set_deadline(name, state, decision.next_look);
        return;
      case ClockStep::Fire:
        if (look.trigger) state.signal_files->take(*look.trigger);
        fire(name, state);
        return;
      case ClockStep::Wait:
        set_deadline(name, state, decision.next_look);
        return;
    }
  }

  void set_deadline(const std::string& name, ClockState& state,
                    std::optional<SteadyClock::time_point> deadline) {
    if (state.deadline) deadlines_.erase({*state.deadline, name});
    state.deadline = deadline;
    if (deadline) deadlines_.emplace(*deadline, name);
  }

  void fire(const std::string& name, ClockState& state) {
    set_deadline(name, state, std::nullopt);
    emit_event(state.emitter, EventKind::CronFired, base::Json::object());
    try {
      ClockState* firing = &state;
      state.firing = start_run_thread(state.clock.launch, [firing, wakeup = shared_->wakeup] {
        run_firing(*firing);
        wakeup->signal();
      });
      state.running = true;
      ++running_;
    } catch (...) {
      // The system refused the firing's thread: the member ends unstartable, as a clock that
      // could not start would.
      end_clock(name, end_clock_unstartable(state.clock,
                                            engine_thread_failure_text(std::current_exception())));
    }
  }

  // Ends a member's clock: `outcome` (when given) replaces its last outcome.
  void end_clock(const std::string& name, std::optional<EngineOutcome> outcome) {
    const auto found = clocks_.find(name);
    if (found == clocks_.end()) return;
    std::unique_ptr<ClockState> state = std::move(found->second);
    clocks_.erase(found);
    if (state->deadline) deadlines_.erase({*state->deadline, name});
    if (outcome) state->last_outcome = std::move(outcome);
    end_member_clock(state->clock, std::move(state->last_outcome));
  }

  // Sleeps until the earliest deadline (or the next fallback tick), a wake-up or a change in the
  // signals directory; gives what the watch reported.
  SignalChanges sleep() {
    std::optional<SteadyClock::time_point> until;
    if (!deadlines_.empty()) until = deadlines_.begin()->first;
    if (!watch_->active() && (!until || next_tick_ < *until)) until = next_tick_;
    auto woke = base::wait_for_change(*watch_, shared_->wakeup.get(), until);
    if (!woke) throw std::system_error(woke.error().os_error, std::generic_category(), "poll");
    return std::move(woke->changes);
  }

  // The thread cannot go on: every member still waiting ends unstartable with the failure's
  // text, a firing in progress is waited for and delivers its own outcome, and clocks handed
  // over later end at once.
  void fail(const std::exception_ptr& failure) noexcept {
    // Without memory for the text the members still end, unstartable without a reason.
    const std::string text = base::text_or_empty([&] { return scheduler_failure_text(failure); });
    std::deque<MemberClock> added;
    {
      std::lock_guard lock(shared_->mutex);
      try {
        shared_->failed = text;
      } catch (...) {
        shared_->failed.emplace();
      }
      added.swap(shared_->added);
    }
    for (auto& [name, state] : clocks_) {
      try {
        if (state->running) {
          state->firing.join();
          end_member_clock(state->clock, std::move(state->fired_outcome));
        } else {
          end_member_clock(state->clock, end_clock_unstartable(state->clock, text));
        }
      } catch (...) {
        // Delivering the outcome failed (out of memory); the clock's share of the channel is
        // still dropped with it below, so the coordinator is not left waiting.
      }
    }
    clocks_.clear();
    for (auto& clock : added) {
      try {
        end_member_clock(clock, end_clock_unstartable(clock, text));
      } catch (...) {
        // As above.
      }
    }
  }

  std::shared_ptr<RunScheduler::Shared> shared_;
  std::filesystem::path signals_;
  std::optional<SignalWatch> watch_;
  SteadyClock::time_point next_tick_;
  std::map<std::string, std::unique_ptr<ClockState>> clocks_;
  std::set<std::pair<SteadyClock::time_point, std::string>> deadlines_;
  std::set<std::string> marked_;  // members to look at in this pass
  std::vector<std::string> ended_;
  bool everyone_ = false;  // every member is to be looked at in this pass
  bool stopping_ = false;
  std::size_t running_ = 0;
};

}  // namespace

RunScheduler::RunScheduler(std::filesystem::path run_dir, std::shared_ptr<QuiescenceLatch> latch,
                           LaunchContext launch, InotifyOpener open_inotify)
    : shared_(std::make_shared<Shared>()) {
  shared_->run_dir = std::move(run_dir);
  shared_->latch = std::move(latch);
  shared_->launch = std::move(launch);
  shared_->open_inotify = std::move(open_inotify);
  // This process's own stop (Ctrl-C, SIGTERM) ends the clocks at once, as the stop file does,
  // also when the store would not take that file and no change of the signals directory comes.
  stop_listing_ = std::make_unique<MemberStopListing>(shared_->run_dir, [shared = shared_] {
    std::shared_ptr<base::WakeupEvent> wakeup;
    {
      std::lock_guard lock(shared->mutex);
      shared->stop = true;
      wakeup = shared->wakeup;
    }
    if (wakeup) wakeup->signal();
  });
}

RunScheduler::~RunScheduler() {
  request_stop();
  finish();
}

void RunScheduler::add(MemberClock clock) {
  if (!thread_.joinable()) {
    if (!shared_->wakeup) {
      auto wakeup = base::WakeupEvent::open();
      if (!wakeup)
        throw std::system_error(wakeup.error().os_error, std::generic_category(), "eventfd");
      auto made = std::make_shared<base::WakeupEvent>(std::move(*wakeup));
      std::lock_guard lock(shared_->mutex);
      shared_->wakeup = std::move(made);
    }
    thread_ =
        start_run_thread(shared_->launch, [shared = shared_] { SchedulerLoop(shared).run(); });
  }
  std::optional<std::string> failed;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->failed) {
      failed = shared_->failed;
    } else {
      shared_->added.push_back(std::move(clock));
    }
  }
  if (failed) {
    end_member_clock(clock, end_clock_unstartable(clock, *failed));
    return;
  }
  shared_->wakeup->signal();
}

void RunScheduler::finish() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->finished = true;
  }
  if (shared_->wakeup) shared_->wakeup->signal();
  if (thread_.joinable()) thread_.join();
}

void RunScheduler::request_stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  if (shared_->wakeup) shared_->wakeup->signal();
}

}  // namespace tessaloom
