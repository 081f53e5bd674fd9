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
#include "base/proc/spawn_hook.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {

// The hook over every child a provider starts (one object serves a whole provider tree and
// is called from the threads of a panel's judges at once), and what it is told of each: base's
// one hook shape, which the harness driver's turns call too.
using base::SpawnContext;
using base::SpawnHook;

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
