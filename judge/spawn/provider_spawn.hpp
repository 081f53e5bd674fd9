#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/os_error.hpp"
#include "judge/error/provider_error.hpp"

namespace base {
class ChildProcess;
struct ChildSpec;
}  // namespace base

namespace vantorel {

// What the spawn hook is told about one provider child: the call's role word ("respond",
// "judge", "probe", ...), the program (the command's first word) and whether the child works
// for the judging side (false only for the worker's own turn).
struct SpawnContext {
  std::string role;
  std::string program;
  bool judge_side = true;

  bool operator==(const SpawnContext&) const = default;
};

// The host's hook over every child a provider starts, so that it can mark and watch them. One
// object serves a whole provider tree and is called from the threads of a panel's judges at
// once: implementations must tolerate concurrent calls.
class SpawnHook {
 public:
  virtual ~SpawnHook() = default;

  // Before the child starts. May add arguments and environment entries to `command`, and must
  // leave its standard streams as the caller set them.
  virtual std::expected<void, base::FsError> prepare(base::ChildSpec& command,
                                                     const SpawnContext& context) = 0;

  // Right after the child started (its process id is known). The text returned becomes the
  // child's `group_note`.
  virtual std::expected<std::optional<std::string>, base::FsError> group(
      const base::ChildProcess& child, const SpawnContext& context) = 0;
};

// One child a provider started and the hook grouped. `judge_label` stays absent here; a panel
// of two or more judges fills it in when it lists its judges' records.
struct SpawnedProcess {
  std::string role;
  std::string program;
  std::optional<std::string> group_note;  // absent when the provider has no hook
  std::optional<std::string> judge_label;
  std::uint32_t pid = 0;
  bool judge_side = true;

  bool operator==(const SpawnedProcess&) const = default;
};

// What every provider that runs children holds: the host's hook, once installed, and the
// records of the children it started, in start order. A provider's calls never overlap, so the
// list has one writer at a time.
struct SpawnState {
  std::shared_ptr<SpawnHook> hook;
  std::vector<SpawnedProcess> spawned;
};

// A failed hook step: `Provider` with the context's role word, "the installed spawn hook could
// not {step} `{program}`: {error}", kind `Spawn`.
ProviderError spawn_hook_error(const SpawnContext& context, std::string_view step,
                               const base::FsError& error);

// The caller's error for a program that could not be started, from the system's error; its kind
// should be `Spawn`.
using StartFailure = std::function<ProviderError(const base::FsError& error)>;

// Starts one provider child from `command` (program, arguments and standard streams already
// set by the caller): the hook's `prepare`, the start, the hook's `group`, then the child's
// record. A child whose `group` step failed is killed and reaped before the error returns, and
// leaves no record. The child inherits this process's environment (plus what `prepare` added)
// and working directory, and runs in a process group of its own so that dropping it before it
// was waited for kills whatever it started too.
std::expected<base::ChildProcess, ProviderError> spawn_provider_child(
    SpawnState& state, std::string_view role, bool judge_side, base::ChildSpec command,
    const StartFailure& start_failed);

}  // namespace vantorel
