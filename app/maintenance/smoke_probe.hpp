#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/program/app_error.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

// Why a fallback candidate stepped aside, as the run report words it. The first four are the
// classifications a chain steps past; any other text (the empty one included) is `Other`.
struct SmokeFailureKind {
  enum class Tag { Quota, Auth, ServerOverloaded, Skipped, Other };
  Tag tag = Tag::Other;
  std::string other;  // the text of `Other`

  bool operator==(const SmokeFailureKind&) const = default;
};

// The kind by exact, case-sensitive comparison with "quota", "auth", "server-overloaded" and
// "skipped".
SmokeFailureKind parse_smoke_failure_kind(std::string_view text);

// The kind's word, or the carried text of `Other`.
std::string_view smoke_failure_kind_word(const SmokeFailureKind& kind);

// One candidate the chain passed over before the turn ran.
struct SmokeFallThrough {
  std::string harness;
  SmokeFailureKind kind;

  bool operator==(const SmokeFallThrough&) const = default;
};

// A passing probe: the harness that ran the turn (never empty), what fell through first, and how
// many probes were run in all (1 to 3).
struct SmokePass {
  std::string ran;
  std::vector<SmokeFallThrough> fell_through;
  std::uint32_t attempts = 1;
};

// A failed probe, and whether the failure may only mean a saturated host.
struct SmokeFailed {
  AppError error;
  bool retryable = false;
};

using SmokeAttempt = std::variant<SmokePass, SmokeFailed>;
using SmokeResult = AppResult<SmokePass>;

// The pause between probes; tests hand in their own.
using SmokePause = std::function<void(std::chrono::seconds)>;

// Sleeps on the monotonic clock for the whole time, resuming after an interrupting signal.
void pause_monotonic(std::chrono::seconds duration);

// Runs one probe: `<program> run --cwd <dir> --format json --compact --prompt ...` in `dir`, and
// judges its exit status and the run report on its standard output.
SmokeAttempt run_smoke_turn(const std::string& program, const std::string& dir);

// Up to three probes, pausing 2 s and then 4 s after a retryable failure; only the last
// failure is returned.
SmokeResult smoke_with_retry(const std::string& program, const std::string& dir,
                             const SmokePause& pause = pause_monotonic);

// The text of a report value: "unidentified" when absent, a string's own text, else its compact
// JSON.
std::string report_value_text(const base::Json* value);

}  // namespace tessaloom
