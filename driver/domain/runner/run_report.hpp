#pragma once

// The answer of one driver run: the settings it actually used, echoed so a reader sees what was
// asked, one `RunResult` per job, and the run's verdict with its one-line failure summary.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/domain/runner/run_request.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

// Why a candidate of a fallback chain handed the turn to the next one, in record order.
enum class FallThroughReason {
  NotInstalled,
  SpawnError,
  Auth,
  Quota,
  SessionNotFound,
  UntrustedDirectory,
  InputTooLarge,
  ModelMismatch,
  ModelNotFound,
  RateLimit,
  ServerOverloaded,
};

// The report's kebab-case words of the reasons, in the order of their values.
inline constexpr auto kFallThroughReasonWords = std::to_array<std::string_view>(
    {"not-installed", "spawn-error", "auth", "quota", "session-not-found", "untrusted-directory",
     "input-too-large", "model-mismatch", "model-not-found", "rate-limit", "server-overloaded"});

// One candidate that fell through, with the result's error text when it had one.
struct FallThrough {
  std::string harness;
  FallThroughReason reason = FallThroughReason::NotInstalled;
  std::optional<std::string> detail;
  bool operator==(const FallThrough&) const = default;
};

// How a fallback chain ended: the harness whose turn ended it (none when no candidate started).
struct FallbackReport {
  std::optional<std::string> ran;
  std::vector<FallThrough> fell_through;
  bool stopped_without_work = false;
  bool operator==(const FallbackReport&) const = default;
};

// A run of several prompts.
struct BatchReport {
  BatchStrategy strategy = BatchStrategy::Speed;
  std::size_t prompt_count = 0;
  bool forked = false;
  bool operator==(const BatchReport&) const = default;
};

// Whether a run created its named session or continued it, as the report words it.
inline constexpr std::string_view kSessionCreated = "create";
inline constexpr std::string_view kSessionContinued = "continue";
inline constexpr std::array kSessionPhaseWords = {kSessionCreated, kSessionContinued};

// The named session a run continued or created. `kept` says whether its record now holds this
// turn, so that the next run on the name continues it; false when the record could not be
// written, the tool exposed no session id, or the run was a dry run. A report of an earlier
// driver, which has no such key, reads as kept.
struct SessionReport {
  std::string name;
  std::string phase;  // one of kSessionPhaseWords
  std::optional<std::string> token;
  std::optional<std::string> store_file;
  bool kept = true;
  bool operator==(const SessionReport&) const = default;
};

// One interrupt request that reached the control socket and was served; a redirection keeps the
// text it handed the turn, the instruction the turn's reply then answers.
struct ControlServed {
  std::string at;
  bool redirected = false;
  std::optional<std::string> input;
  bool operator==(const ControlServed&) const = default;
};

// One interrupt request that reached the control socket and was refused; `reason` is the word of
// a `RefusalReason` of the control protocol.
struct ControlRefused {
  std::string at;
  std::string reason;
  bool operator==(const ControlRefused&) const = default;
};

using ControlEvent = std::variant<ControlServed, ControlRefused>;

// The `outcome` word of a control event, in the order of the variant's alternatives.
inline constexpr std::array<std::string_view, std::variant_size_v<ControlEvent>>
    kControlOutcomeWords = {"served", "refused"};

// The control socket of a controlled run and what reached it.
struct ControlReport {
  std::string socket;
  ControlMechanism mechanism = ControlMechanism::ClaudeControlRequest;
  std::vector<ControlEvent> interrupts;
  bool operator==(const ControlReport&) const = default;
};

// What one run reports; members in the order of its JSON form, every key always written.
struct RunReport {
  std::string schema_version = "0.11";
  std::string bridlewick_version;
  std::string prompt;
  std::optional<std::string> model;
  std::vector<std::string> models;
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<SessionReport> session;
  PermissionMode permission_mode = PermissionMode::Default;
  bool bypass_permissions = false;
  bool dry_run = false;
  std::optional<base::Json> schema;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<BatchReport> batch;
  std::optional<FallbackReport> fallback;
  std::optional<base::Json> mock_rules;
  std::optional<std::string> spy_file;
  std::optional<std::string> history_file;
  std::vector<std::string> config_files;
  std::optional<ControlReport> control;
  std::vector<RunResult> results;
};

// A run that was not refused: its report and verdict. `failure_text` is present exactly when
// `failed` holds; `streamed` says the turns streamed their events.
struct RunOutcome {
  RunReport report;
  std::optional<std::string> failure_text;
  bool failed = false;
  bool streamed = false;
};

}  // namespace bridlewick
