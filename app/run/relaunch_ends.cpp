// The ends of the members a scheduled member's firings launch again: recorded once no launch of
// them can come, not at each launch's end.
#include "app/run/relaunch_ends.hpp"

#include "app/run/member_clock.hpp"

#include <utility>
#include <vector>

namespace tessaloom {

// Fixes the set of members the ledger keeps: no later step adds or removes an entry, so a name not
// entered here passes through the other steps without effect. Each of those steps changes an entry
// under the mutex, asks final_end whether that change was the last one awaited, and writes the
// file from copies once the lock is released.
RelaunchEnds::RelaunchEnds(const GraphConfig& graph, const MemberLaunches& launches) {
  for (const auto& [scheduled, node] : graph.members) {
    if (!member_schedule(node)) continue;
    for (const auto& dependent : member_dependents(graph, scheduled)) {
      const auto found = graph.members.find(dependent);
      const auto launch = launches.find(dependent);
      // A scheduled dependent has a clock of its own, whose end records it.
      if (found == graph.members.end() || member_schedule(found->second) ||
          launch == launches.end()) {
        continue;
      }
      // A dependent of two scheduled members A and B comes here twice and ends with launchers {A,
      // B}, so both must end before its record is written.
      Entry& entry = entries_[dependent];
      entry.member_dir = launch->second.member_dir;
      entry.launchers.insert(scheduled);
    }
  }
}

bool RelaunchEnds::keeps(const std::string& member) const {
  const std::lock_guard lock(mutex_);
  return entries_.contains(member);
}

std::optional<EndedRecord> RelaunchEnds::final_end(const Entry& entry) {
  // Even with all three conditions met, last is empty if no launch ended and no skip was noted,
  // and then nothing is written.
  if (!entry.launchers.empty() || entry.wave_pending || entry.running != 0) return std::nullopt;
  return entry.last;
}

void RelaunchEnds::launch_begins(const std::string& member) {
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(member); found != entries_.end()) ++found->second.running;
}

void RelaunchEnds::launch_ended(const std::string& member, LaunchOrigin origin, EventKind kind,
                                const base::Json& payload) {
  std::optional<EndedRecord> ended = ended_record_of(kind, payload);
  if (!ended) return;
  std::optional<EndedRecord> write;
  std::filesystem::path dir;
  {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(member);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    // The count is unsigned: decrementing it at zero would wrap it to a huge value, and final_end
    // would never give a record again.
    if (entry.running != 0) --entry.running;
    // A firing's launch may end before the start wave comes, so only a wave launch clears the
    // flag.
    if (origin == LaunchOrigin::Wave) entry.wave_pending = false;
    entry.last = std::move(*ended);
    write = final_end(entry);
    dir = entry.member_dir;
  }
  if (write) write_ended_record(dir, *write);
}

void RelaunchEnds::skipped_at_wave(const std::string& member, const MemberOutcome& skipped) {
  std::optional<EndedRecord> write;
  std::filesystem::path dir;
  {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(member);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.wave_pending = false;
    // A launch that ran before its wave (a firing's) says more of it than the skip.
    if (!entry.last) entry.last = EndedRecord{skipped, std::nullopt};
    // If a firing's launch still runs, this gives nothing; launch_ended later replaces the skip
    // with that launch's own end.
    write = final_end(entry);
    dir = entry.member_dir;
  }
  if (write) write_ended_record(dir, *write);
}

void RelaunchEnds::launcher_ended(const std::string& scheduled) {
  std::vector<std::pair<std::filesystem::path, EndedRecord>> writes;
  {
    const std::lock_guard lock(mutex_);
    for (auto& [member, entry] : entries_) {
      // Erasing gives 0 for a member this one never launched and on a repeated call, so neither
      // writes a record again.
      if (entry.launchers.erase(scheduled) == 0) continue;
      if (auto write = final_end(entry)) writes.emplace_back(entry.member_dir, std::move(*write));
    }
  }
  for (const auto& [dir, record] : writes) write_ended_record(dir, record);
}

}  // namespace tessaloom
