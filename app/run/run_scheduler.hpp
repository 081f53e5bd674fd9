#pragma once

#include <filesystem>
#include <memory>
#include <thread>

#include "app/run/member_clock.hpp"
#include "app/run/member_engine.hpp"
#include "app/run/member_stops.hpp"
#include "app/run/signal_watch.hpp"

namespace tessaloom {

// The clocks of one run's scheduled members, kept by one thread. It sleeps in one poll() until
// the earliest next-fire deadline, a change in the run's `signals` directory (one inotify watch,
// looked over in full when the clocks start and when events were lost), or an in-process
// wake-up (a clock handed over, a firing ended, the run gone quiet, a stop). Where inotify
// cannot be had it looks at the signal files every 100 ms instead. A firing runs on a thread
// of its own, so one member's turn never holds another's clock up; while a member's engine runs
// its signal files wait, and are looked at the moment the run ends.
//
// Each member keeps the behaviour of a clock of its own: stop files and quiescence end it, a
// reset (resettable schedules only) restarts its wait, a trigger or an elapsed period fires it,
// and its end gives up its hold on the run and delivers its last outcome. A failure of the
// scheduler's thread ends every waiting member unstartable ("the run's scheduler failed: ..."),
// so no member is left without an end.
class RunScheduler {
 public:
  // Nothing runs until the first clock is added. `open_inotify` is empty but in tests.
  RunScheduler(std::filesystem::path run_dir, std::shared_ptr<QuiescenceLatch> latch,
               LaunchContext launch, InotifyOpener open_inotify = {});
  // Stops every clock as the run's stop file would and waits for the thread.
  ~RunScheduler();

  RunScheduler(const RunScheduler&) = delete;
  RunScheduler& operator=(const RunScheduler&) = delete;

  // Hands a member's clock over; its wait starts now. The first call starts the thread through
  // the launch context; when the system refuses it, this throws std::system_error and the clock
  // is left with the caller, which ends the member.
  void add(MemberClock clock);

  // No more clocks come; returns once every clock has ended.
  void finish();

  // Ends every clock as the run's stop file would (a firing in progress runs to its end first).
  void request_stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::unique_ptr<MemberStopListing> stop_listing_;  // this process's own stop, for the clocks
};

}  // namespace tessaloom
