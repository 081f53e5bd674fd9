#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/graph/graph_config.hpp"
#include "app/run/engine_outcome.hpp"
#include "app/run/member_launch.hpp"

namespace tessaloom {

// Where a launch of a member came from: its start wave, or a firing of a scheduled member it
// depends on.
enum class LaunchOrigin { Wave, Firing };

// When the members launched again after each firing of a scheduled member they depend on have
// ended for the rest of the run, recorded in their `ended` file as every other member's end is.
// Such a member's launch ending is no end of it while a clock that launches it again is left, nor
// is its skip at its start wave: a `cancel` of it between launches still stops its next one. Once
// its start wave has come, no clock that launches it is left and no launch of it runs, its latest
// end is recorded: at the end of that last launch, before the event that tells it, or as the last
// such clock ends. A member none of whose launches ended is left unrecorded, as nothing of it ran.
// Shared by the coordinator, the launch threads and the scheduler; each step holds the ledger's
// lock while it decides, and writes the file after.
class RelaunchEnds {
 public:
  RelaunchEnds(const GraphConfig& graph, const MemberLaunches& launches);

  // Whether the ledger records `member`'s end: it is launched again after some firing, and has no
  // clock of its own, whose end records it.
  bool keeps(const std::string& member) const;

  // A launch of a kept member begins; each is ended by launch_ended, called by its emitter before
  // the event that tells the launch's end.
  void launch_begins(const std::string& member);
  // The launch's end (member-settled, member-died with its payload); other events are passed over.
  void launch_ended(const std::string& member, LaunchOrigin origin, EventKind kind,
                    const base::Json& payload);
  // The member was skipped at its start wave for dependencies that did not settle.
  void skipped_at_wave(const std::string& member, const MemberOutcome& skipped);
  // A scheduled member has ended for the rest of the run: its clock is gone, or it never got one.
  void launcher_ended(const std::string& scheduled);

 private:
  struct Entry {
    std::filesystem::path member_dir;
    std::set<std::string> launchers;  // scheduled members whose clocks may launch it still
    bool wave_pending = true;         // its start wave has neither launched nor skipped it yet
    std::size_t running = 0;
    std::optional<EndedRecord> last;  // how its latest launch ended
  };

  // The record to write now, when the entry has ended for the rest of the run.
  static std::optional<EndedRecord> final_end(const Entry& entry);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tessaloom
