#pragma once

// The one sleep of an owner that waits for a change: a directory watch reporting an entry, a
// bell rung from another thread, or a deadline, whichever comes first.

#include <chrono>
#include <optional>

#include "base/fs/directory_watch.hpp"
#include "base/fs/os_error.hpp"

namespace base {

class WakeupEvent;

// What ended one wait. Both parts are empty when the deadline passed or a signal cut the sleep
// short: the owner then looks at what it waits for as it would after any wake-up.
struct ChangeWait {
  // What the watch reported, read whole; empty unless the watch had something pending.
  DirectoryChanges changes;
  // The bell rang; its wake-ups are cleared, so one ring wakes one wait.
  bool rung = false;
};

// Sleeps until `watch` has a change pending, `bell` rings or `deadline` passes (no deadline: until
// one of the other two). An inactive watch and a missing bell are passed over, so an owner whose
// watch is inactive must give a deadline (its polling period) or it sleeps until its bell rings.
// A watch whose directory went away reports `rescan` and turns inactive; rewatching is the
// owner's. Fails only when poll() itself does (never for a signal).
FsResult<ChangeWait> wait_for_change(DirectoryWatch& watch, const WakeupEvent* bell,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace base
