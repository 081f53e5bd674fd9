#pragma once

#include "base/fs/directory_watch.hpp"

namespace tessaloom {

// The run's `signals` directory watched through base's directory watch, so that a signal file a
// verb writes wakes the run's scheduler at once instead of being polled for. Only appearances
// are asked for: a signal file's removal gives the scheduler nothing to do. When the watch is
// inactive the scheduler ticks instead and calls `rewatch` on each tick.
using InotifyOpener = base::InotifyOpener;
using SignalChanges = base::DirectoryChanges;
using SignalWatch = base::DirectoryWatch;

}  // namespace tessaloom
