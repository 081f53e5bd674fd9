#pragma once

// One non-streamed role turn of a `bridlewick` provider: a `bridlewick run` child (or, for a
// provider without an executable, the driver's in-process run entry), its report read back and
// recorded.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "judge/bridge/turn_report.hpp"
#include "judge/bridge/turn_settings.hpp"
#include "judge/provider_base/turn_attribution.hpp"
#include "judge/spawn/provider_child_run.hpp"

namespace vantorel {

struct BridlewickProvider;

// The turn's report, or its error (whose context is the role word). A report that reads cleanly
// wins over a non-zero exit; the exit status is read only when the report cannot be used. A
// judge-side turn's record carries `posture`.
std::expected<TurnReport, ProviderError> run_bridlewick_turn(
    BridlewickProvider& provider, std::string_view role,
    const std::optional<PostureRecord>& posture, const TurnSettings& settings);

// The call of a `bridlewick` child: `program` with `args`, the prompt as its request, its words
// for what can go wrong, `judge_side` for every role but "respond", and its stop: SIGTERM to the
// child alone, which passes it on to the harnesses it started, before SIGKILL to its group.
ProviderChildCall bridlewick_call(std::string_view role, const std::string& program,
                                  std::vector<std::string> args, std::string prompt);

// Keeps the host's hook in the provider; a provider without an executable then runs
// "bridlewick" from PATH.
void attach_spawn_hook(BridlewickProvider& provider, std::shared_ptr<SpawnHook> hook);

// "bridlewick printed more than 64 MiB of report": the bound's text for a report past it.
std::string report_limit_text();

}  // namespace vantorel
