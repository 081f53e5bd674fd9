#pragma once

// A spawn hook for tests of a child's output that cannot be read.

#include <optional>
#include <string>

#include "base/proc/spawn_hook.hpp"

namespace vantorel::testing {

// Once a child has started, the descriptor on which this process reads the child's standard
// output is replaced by a directory: every read of it then fails ("Is a directory") while the
// child runs on, and the child's own writes find their reader gone. The child must keep its
// standard output open until the hook is done with it (not exit or close it at once).
class UnreadableOutputHook : public base::SpawnHook {
 public:
  base::FsResult<void> prepare(base::ChildSpec&, const base::SpawnContext&) override { return {}; }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess& child,
                                                   const base::SpawnContext&) override;
};

}  // namespace vantorel::testing
