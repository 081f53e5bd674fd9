#pragma once

namespace base {
struct ChildSpec;
class ChildProcess;
}  // namespace base

namespace bridlewick {

// The host's two calls around every harness child the driver starts for a turn. `prepare`
// sees the complete command just before the spawn (the driver's own process-group step is
// already in it) and may add arguments, environment entries and pre-exec steps; `group` sees
// the spawned child right after the spawn. Neither reports anything back to the driver.
class SpawnHook {
 public:
  virtual ~SpawnHook() = default;
  virtual void prepare(base::ChildSpec& command) = 0;
  virtual void group(const base::ChildProcess& child) = 0;
};

}  // namespace bridlewick
