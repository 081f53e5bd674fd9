#pragma once

// One non-streamed role turn of a `bridlewick` provider: a `bridlewick run` child (or, for a
// provider without an executable, the driver's in-process run entry), its report read back and
// recorded.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/child_process.hpp"
#include "judge/bridge/turn_report.hpp"
#include "judge/bridge/turn_settings.hpp"

namespace base {
class SpawnHook;
}  // namespace base

namespace vantorel {

struct BridlewickProvider;
using base::SpawnHook;

// The most a report, or one line of a stream, may hold; a larger one fails the turn.
inline constexpr std::size_t kReportByteLimit = std::size_t{64} << 20;

// The turn's report, or its error (whose context is the role word). A report that reads cleanly
// wins over a non-zero exit; the exit status is read only when the report cannot be used.
std::expected<TurnReport, ProviderError> run_bridlewick_turn(BridlewickProvider& provider,
                                                             std::string_view role,
                                                             const TurnSettings& settings);

// Starts `program` with `args` and all three standard streams piped, through the provider's
// spawn hook; `judge_side` for every role but "respond".
std::expected<base::ChildProcess, ProviderError> spawn_bridlewick(BridlewickProvider& provider,
                                                                  std::string_view role,
                                                                  const std::string& program,
                                                                  std::vector<std::string> args);

// Keeps the host's hook in the provider; a provider without an executable then runs
// "bridlewick" from PATH.
void attach_spawn_hook(BridlewickProvider& provider, std::shared_ptr<SpawnHook> hook);

// "a report larger than 64 MiB" and the like: the bound's text for error messages.
std::string report_limit_text();

}  // namespace vantorel
