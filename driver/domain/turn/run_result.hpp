#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_box.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/turn/action_event_log.hpp"
#include "driver/domain/turn/left_process.hpp"
#include "driver/domain/turn/turn_outcome.hpp"
#include "driver/domain/turn/usage.hpp"

namespace bridlewick {

// Timing measured by the harness itself.
struct ProviderMeasured {
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<unsigned __int128> model_ms;
  std::optional<unsigned __int128> tool_ms;
  std::optional<unsigned __int128> time_to_first_token_ms;
  bool operator==(const ProviderMeasured&) const = default;
};

// A turn that did not complete: only its start instant, in whole seconds with zone Z.
struct PartialInvocation {
  std::string started_at;
  bool operator==(const PartialInvocation&) const = default;
};

// Tool time the driver observed from the harness's output lines.
struct StdoutObserved {
  unsigned __int128 tool_ms = 0;
  bool operator==(const StdoutObserved&) const = default;
};

using ExecutionTelemetry = std::variant<ProviderMeasured, PartialInvocation, StdoutObserved>;

// The `source` word of each telemetry form, in the order of the variant's alternatives.
inline constexpr std::array<std::string_view, std::variant_size_v<ExecutionTelemetry>>
    kTelemetrySourceWords = {"provider_measured", "partial_invocation", "stdout_observed"};

// The outcome of one job: one harness turn with its text, events, usage, status, failure
// classification and timings. Members in the order of its JSON form. A turn that ran more than
// once (overload reruns, schema re-asks) reports what its runs spent together: `usage` is the
// turn's own share summed over its runs, `duration_ms` their durations summed, `attempts` how
// many there were; the rest is its last run's.
struct RunResult {
  std::string harness;
  std::optional<std::string> variant;
  std::string harness_id;
  std::string bin;
  bool available = true;
  TurnStatus status = TurnStatus::Ok;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> observed_model;
  std::optional<std::int32_t> exit_code;
  // The signal that ended the tool, when one that bridlewick did not send did (a crash, a kill
  // from outside, a user's Ctrl-C to the tool itself); none when it exited or bridlewick ended it.
  std::optional<std::int32_t> signal;
  std::optional<unsigned __int128> duration_ms;
  std::uint32_t attempts = 0;  // runs of the turn; 0 for one that never started
  std::optional<ExecutionTelemetry> telemetry;
  std::vector<std::string> command;
  OutputFormat output_format = OutputFormat::Text;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> usage_source;
  // What the harness gave where a count or a cost belongs that could be neither, in words: left
  // out of `usage`, said as a warning, never stored.
  std::vector<std::string> usage_refused;
  // The running totals the harness last reported for the native session the turn ran in, for
  // the members it counts over the whole session; none when it reported no such total.
  std::optional<Usage> session_usage;
  std::optional<std::string> session_id;
  std::optional<ActionEventLog> events;
  std::optional<std::string> events_source;
  std::optional<base::JsonBox> structured;
  std::optional<bool> schema_valid;
  std::optional<std::uint32_t> schema_attempts;
  std::optional<std::string> schema_error;
  std::optional<FailureKind> failure_kind;
  std::optional<WorkDone> work;
  std::optional<std::string> failure_kind_source;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;
  // What the turn's tool left running when it ended (its mark or its token kept, however it
  // detached): what still runs, left as it is after a turn that ended ok (or that could not be
  // ended), and what bridlewick ended after a turn that did not. The last run's, for a turn run
  // more than once.
  std::vector<LeftProcess> left_running;
  std::vector<LeftProcess> left_ended;
};

}  // namespace bridlewick
