// One start wave: every member of it on a detached launch thread of its own, the caller waiting
// until each has delivered its outcome. A member whose thread cannot start or throws still
// delivers one (unstartable), so no member of a wave ends without an outcome.
#include "app/run/wave_launch.hpp"

#include <algorithm>

#include "app/run/outcome_channel.hpp"
#include "app/run/watched_engine.hpp"
#include "app/runstore/signals.hpp"

namespace tessaloom {
namespace {

// What one launch thread owns.
struct LaunchJob {
  LaunchContext context;
  std::string member;
  EventEmitter emitter;
  Channel<OutcomeMessage>::Sender outcomes;
};

void launch_member_thread(LaunchJob job) {
  std::optional<OutcomeMessage> message;
  try {
    const MemberLaunch& launch = job.context.launches->at(job.member);
    EngineOutcome outcome = dispatch_member_engine(job.context, job.member, launch, job.emitter);
    message = OutcomeMessage{std::move(job.member), std::move(outcome)};
  } catch (...) {
    // A failure outside the engine (the engine's own are outcomes already) ends the member
    // unstartable, so the wave still receives its outcome.
    message = OutcomeMessage{
        job.member, end_unstartable(job.emitter, engine_failure_text(std::current_exception()))};
  }
  // Release the job's shares of the run before the message goes, so that nothing of the run is
  // still held by this thread once the wave's caller has its outcome.
  job.emitter = EventEmitter{};
  job.context = LaunchContext{};
  if (message) job.outcomes.send(std::move(*message));
}

}  // namespace

std::vector<OutcomeMessage> spawn_member_launches(const std::vector<std::string>& wave,
                                                  const LaunchContext& context,
                                                  const EventEmitter& run_emitter,
                                                  const OutcomeCallback& on_outcome,
                                                  LaunchOrigin origin) {
  auto [sender, receiver] = Channel<OutcomeMessage>::open();
  std::vector<OutcomeMessage> messages;
  std::size_t started = 0;
  for (const auto& name : wave) {
    const auto found = context.launches->find(name);
    if (found == context.launches->end()) continue;
    EventEmitter emitter = member_emitter(run_emitter, name, found->second);
    // Its launch's end is the member's only once no firing can launch it again: the ledger
    // decides, told before the event that tells the end, whichever way the launch ends below.
    if (context.relaunch_ends && context.relaunch_ends->keeps(name)) {
      context.relaunch_ends->launch_begins(name);
      emitter.before_member_end =
          std::make_shared<const std::function<void(EventKind, const base::Json&)>>(
              [ends = context.relaunch_ends, name, origin](EventKind kind,
                                                           const base::Json& payload) {
                ends->launch_ended(name, origin, kind, payload);
              });
    }
    if (member_stop_requested(found->second.member_dir)) {
      OutcomeMessage message{name, end_stopped_before_launch(emitter)};
      if (on_outcome) on_outcome(message.member);
      messages.push_back(std::move(message));
      continue;
    }
    auto job = std::make_shared<LaunchJob>(LaunchJob{context, name, emitter, sender});
    try {
      start_detached_run_thread(context, [job] { launch_member_thread(std::move(*job)); });
      ++started;
    } catch (...) {
      // The system refused the thread: the member ends unstartable, as its engine would have.
      OutcomeMessage message{
          name, end_unstartable(emitter, engine_thread_failure_text(std::current_exception()))};
      if (on_outcome) on_outcome(message.member);
      messages.push_back(std::move(message));
    }
  }
  sender.reset();

  for (std::size_t i = 0; i < started; ++i) {
    auto message = receiver.recv();
    if (!message) break;  // every remaining launch thread ended without an outcome
    if (on_outcome) on_outcome(message->member);
    messages.push_back(std::move(*message));
  }
  std::stable_sort(
      messages.begin(), messages.end(),
      [](const OutcomeMessage& a, const OutcomeMessage& b) { return a.member < b.member; });
  return messages;
}

}  // namespace tessaloom
