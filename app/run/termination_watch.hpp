// Ending a run in this process cleanly when the user presses Ctrl-C or the process is asked to
// terminate.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/runstore/run_id.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {

// While it lives, SIGINT and SIGTERM no longer end this process at once. The first one stops the
// attached run as `cancel` of the whole run does, and at once: its stop file is written (no
// member, turn or provider child starts once it stands) and the stop flag of every member running
// in this process is raised, so every running turn stops through its driver's own stop and each
// tool has the driver's clean-up grace (kToolStopGrace); the run then settles with every member's
// ending, `graph-settled` and its record written. A signal that comes before any run exists
// (before `run_coming`: the graph still being read, say) ends this process at once, as there is
// nothing to settle; one that comes while the run is being made is acted on once it is attached.
// From the moment the signal arrives, before the watch's threads have acted on it, no member of
// the run starts (note_stop_signalled). Whatever of the run still runs kStopBound after the signal
// is killed at once and named on standard error. A second signal, or a run still not settled 20 s
// after the first, sends SIGKILL to the process group of every marked process of the run and of
// every child of this process, and ends this process at once with 128 plus the first signal's
// number (or with the code the run settled with, once it has). A member's stop queued as
// member_stop_signal() (by a verb whose stop file the store refused) stops that member alone, as
// its stop file would. Dropping the watch restores the earlier handlers of SIGINT and SIGTERM (the
// member's stop keeps a handler that does nothing, see member_stop_signal()) and joins its threads.
// One watch at a time per process.
class TerminationWatch {
 public:
  struct AttachedRun {
    std::filesystem::path dir;
    RunId id;
  };

  // Installs the handlers and starts the watch. Refused when the self-pipe, the handlers or the
  // threads cannot be set up, or another watch is live.
  static AppResult<std::unique_ptr<TerminationWatch>> start();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  ~TerminationWatch();

  // A run is being made from now on: a signal no longer ends this process at once, but stops the
  // run once it is attached.
  void run_coming();

  // The run that a signal stops from now on: its directory and id.
  void attach(std::filesystem::path run_dir, RunId run_id);

  // The number of the first signal received, if any.
  std::optional<int> first_signal() const;

  // Decides, once, the exit status of the run as it settles with `code` from its members: 128
  // plus the first signal's number when a signal has come, else `code`. The run states it in
  // graph-settled and its record, and the process ends with it: a signal that comes later, even
  // one that ends the process at once, no longer changes it. A later call can only raise a
  // decided 0 to the code it brings (a run found to have lost its last event); otherwise later
  // calls give the first answer.
  std::uint32_t settle(std::uint32_t code);

 private:
  TerminationWatch() = default;
  void watch_signals();
  void take_member_stop();
  void stop_run();
  // The status a process ended at once exits with; called with the mutex held.
  int forced_status() const;

  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<AttachedRun> run_;
  bool run_coming_ = false;
  std::vector<int> pending_member_stops_;
  std::optional<int> first_signal_;
  std::optional<std::uint32_t> settled_code_;
  bool closing_ = false;
  std::thread watcher_;
  std::thread stopper_;
};

}  // namespace tessaloom
