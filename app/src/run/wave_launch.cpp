#include "app/run/wave_launch.hpp"

#include <algorithm>
#include <thread>

#include "app/run/outcome_channel.hpp"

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
    // Nothing to send: the wave's receiver counts this thread as ended without an outcome.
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
                                                  const OutcomeCallback& on_outcome) {
  auto [sender, receiver] = Channel<OutcomeMessage>::open();
  std::size_t started = 0;
  for (const auto& name : wave) {
    const auto found = context.launches->find(name);
    if (found == context.launches->end()) continue;
    LaunchJob job{context, name, member_emitter(run_emitter, name, found->second), sender};
    try {
      std::thread(launch_member_thread, std::move(job)).detach();
      ++started;
    } catch (...) {
      // A thread that cannot start (the system is out of resources) launches nothing; the
      // member gets no outcome from this wave.
    }
  }
  sender.reset();

  std::vector<OutcomeMessage> messages;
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
