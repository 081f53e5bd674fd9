#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runstore/member_outcome.hpp"
#include "base/json/json_fwd.hpp"
#include "bus/bounds/bounds.hpp"
#include "driver/domain/turn/left_process.hpp"
#include "driver/domain/turn/usage.hpp"

namespace tessaloom {

// Why a member died.
enum class FailureCause : std::uint8_t {
  Auth = 0,
  RateLimit = 1,
  ModelNotFound = 2,
  Quota = 3,
  Overloaded = 4,
  Timeout = 5,
  Cancelled = 6,
  Spawn = 7,
  Protocol = 8,
  Other = 9,
  // The tool was ended by a signal the driver did not send: a user's Ctrl-C or kill of it.
  Signaled = 10,
  FallbackChainExhausted = 11,
  Unclassified = 12,
};
std::string_view failure_cause_word(FailureCause cause);

// One failed candidate of a fallback chain; `detail` already bounded.
struct FallbackCandidate {
  std::string identity;
  std::optional<std::string> failure_kind;
  std::string detail;
  bool truncated = false;

  bool operator==(const FallbackCandidate&) const = default;
};

// The record of a member's death; `detail` already bounded.
struct FailureDisposition {
  LivenessRule rule = LivenessRule::Unstartable;
  FailureCause cause = FailureCause::Unclassified;
  std::string detail;
  bool truncated = false;
  std::vector<FallbackCandidate> candidates;

  bool operator==(const FailureDisposition&) const = default;
};

enum class InstructionOrigin : std::uint8_t { Task = 0, Supervisor = 1, Delivered = 2 };
std::string_view instruction_origin_word(InstructionOrigin origin);

// One tool-call event of a turn, bounded for publishing.
struct TurnActivity {
  std::string kind;
  std::string detail;
  bool truncated = false;
  std::optional<std::string> name;
  std::optional<std::string> output;
  bool output_truncated = false;
  std::optional<std::string> tool_call_id;
  std::uint64_t index = 0;

  bool operator==(const TurnActivity&) const = default;
};

struct TurnStart {
  std::uint64_t turn = 0;
  std::string role;
  std::string instruction;
  bool instruction_truncated = false;
  std::string started_at;
  std::optional<InstructionOrigin> origin;
};

// Why a turn that ended without its answer was lost: the failure's word and the harness that
// failed it, when one is known.
struct TurnLoss {
  std::string cause;
  std::optional<std::string> harness;
};

struct TurnUsage {
  std::uint64_t turn = 0;
  std::string role;
  bridlewick::Usage usage;
  std::string started_at;
  std::string finished_at;
  std::optional<TurnLoss> lost;
  // What the turn's tool left running outside its process group on purpose (a server, a daemon),
  // which the run's end still ends; written only when there is any.
  std::vector<bridlewick::LeftProcess> left_running;
};

enum class FallbackRole : std::uint8_t { Judge = 0, Agent = 1 };

// One candidate a fallback chain passed over.
struct FallbackStep {
  std::optional<std::uint64_t> turn;
  std::string identity;
  std::string reason;
  std::optional<FallbackRole> role;
};

// How a member's engine is started, for member-started.
struct RunnerDescription {
  std::string engine;
  std::string config;
  std::string worktree;
  std::optional<std::uint64_t> start_after;
};

// What became of a stop or a redirection of a member's turn: a note offered into its
// conversation, an `interrupt` request, or an operator's redirection that the member's turn
// answered, which alone names its turn and carries its text.
struct TurnInterruption {
  std::string member;
  bool delivered = false;
  std::uint64_t input_bytes = 0;
  std::optional<std::string> reason;  // why nothing was delivered
  std::optional<std::string> effect;  // what a delivered stop does to the member
  std::optional<std::uint64_t> turn;
  std::optional<std::string> input;
};

// Payload builders; each gives a JSON object with its keys in the kind's fixed order.
base::Json failure_disposition_to_value(const FailureDisposition& record);
base::Json instruction_to_value(const TurnStart& record);
base::Json tool_output_to_value(const TurnActivity& record);
base::Json turn_usage_to_value(const TurnUsage& record);
base::Json harness_identity_to_value(const FallbackStep& record);
base::Json member_started_to_value(const RunnerDescription& record);
base::Json interruption_to_value(const TurnInterruption& record);

// The bounded record of one tool-call event: the detail summarizes the input's string values
// (or the input itself when it is a string), the output keeps its tail.
TurnActivity bound_event_text(std::string kind, std::optional<std::string> name,
                              const std::optional<base::Json>& input,
                              std::optional<std::string_view> output,
                              std::optional<std::string> tool_call_id, std::uint64_t index);

// An instruction or message text for publishing: its first 4096 bytes (cut back to a character
// boundary), then the tail bound; truncated when either cut.
quillmere::BoundedText bound_published_text(std::string_view text);

// Field writers shared with the report writers.
void serialize_origin_field(base::Json& payload, InstructionOrigin origin);
// The number when present and finite, else null.
void serialize_cost_usd_field(base::Json& payload, std::optional<double> cost_usd);
// The integer when present, else null.
void serialize_exit_code_field(base::Json& payload, std::optional<std::int32_t> exit_code);

// The wall clock now as "1970-01-01T00:00:00.000Z" (UTC, milliseconds).
std::string format_timestamp();
// The same for a count of milliseconds since the epoch.
std::string format_timestamp_at(std::uint64_t unix_ms);
// Milliseconds since the epoch: 0 before it, the largest value when the count does not fit.
std::uint64_t unix_time_ms(std::chrono::system_clock::time_point instant);

}  // namespace tessaloom
