// The rules every fallback chain applies: when an entry hands the turn on, how a chain's
// verdict is read, and the planned result a dry run records in place of a turn.
#include "driver/domain/runner/chain_rules.hpp"

#include "driver/domain/runner/turn_result.hpp"

namespace bridlewick {
namespace {

// Judges a RunResult for two purposes: whether a chain may move past it, and whether it makes the
// run a failure. fall_through_reason asks fall_through_reason_of, which turns to reason_of_kind
// for ok and nonzero ends, and writes the decision into the FallbackReport. The verdict functions
// do not read that report; they work from the results, and chain_run_failed also takes the
// caller's `ran` flag. Skipped, Planned and Ok are not bad ends here.
bool ended_badly(TurnStatus status) {
  return status == TurnStatus::Nonzero || status == TurnStatus::Timeout ||
         status == TurnStatus::Cancelled || status == TurnStatus::SpawnError;
}

// The reason a failure kind gives an entry that ran to an end (ok or nonzero) without work.
std::optional<FallThroughReason> reason_of_kind(FailureKind kind, bool nonzero, bool multi_model) {
  using R = FallThroughReason;
  // The first four kinds hand the turn on even after an ok end. The later ones need a nonzero end,
  // so an ok result marked InputTooLarge stands.
  switch (kind) {
    case FailureKind::Auth:
      return R::Auth;
    case FailureKind::RateLimit:
      return R::RateLimit;
    case FailureKind::Quota:
      return R::Quota;
    case FailureKind::ServerOverloaded:
      return R::ServerOverloaded;
    case FailureKind::SessionNotFound:
      return nonzero ? std::optional(R::SessionNotFound) : std::nullopt;
    case FailureKind::UntrustedDirectory:
      return nonzero ? std::optional(R::UntrustedDirectory) : std::nullopt;
    case FailureKind::InputTooLarge:
      return nonzero ? std::optional(R::InputTooLarge) : std::nullopt;
    case FailureKind::ModelMismatch:
      return nonzero ? std::optional(R::ModelMismatch) : std::nullopt;
    // With multi_model false the result stands and the chain stops at it, even after a nonzero
    // end.
    case FailureKind::ModelNotFound:
      return nonzero && multi_model ? std::optional(R::ModelNotFound) : std::nullopt;
    case FailureKind::ToolDeferred:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::string_view fall_through_reason_word(FallThroughReason reason) {
  // The reason's numeric value is the index, so the word table must keep the enum's order.
  return kFallThroughReasonWords[static_cast<std::size_t>(reason)];
}

std::optional<FallThroughReason> fall_through_reason_of(const RunResult& result, bool multi_model) {
  // Tested before the status, so a result that shows work stands whatever its failure kind.
  if (!shows_no_work(result)) return std::nullopt;
  switch (result.status) {
    case TurnStatus::SpawnError:
      return FallThroughReason::SpawnError;
    case TurnStatus::Skipped:
      // A skipped entry always yields a reason; any kind other than Auth, or none, counts as
      // NotInstalled.
      return result.failure_kind == FailureKind::Auth ? FallThroughReason::Auth
                                                      : FallThroughReason::NotInstalled;
    case TurnStatus::Ok:
    case TurnStatus::Nonzero:
      if (!result.failure_kind) return std::nullopt;
      return reason_of_kind(*result.failure_kind, result.status == TurnStatus::Nonzero,
                            multi_model);
    case TurnStatus::Timeout:
    case TurnStatus::Cancelled:
    case TurnStatus::Planned:
      return std::nullopt;
  }
  return std::nullopt;
}

bool fall_through_reason(const RunResult& result, bool multi_model, FallbackReport& report) {
  if (auto reason = fall_through_reason_of(result, multi_model)) {
    // The error goes along as the entry's detail, which the failure summary quotes.
    report.fell_through.push_back(FallThrough{result.harness, *reason, result.error});
    return true;
  }
  report.ran = result.harness;
  report.stopped_without_work = result.work == WorkDone::None;
  return false;
}

bool chain_run_failed(std::span<const RunResult> results, bool ran) {
  if (!ran || results.empty()) return true;
  // Earlier results do not count: a rate-limited first entry followed by a clean ok one is a
  // success. The empty test above also keeps back() valid.
  const RunResult& last = results.back();
  if (last.schema_valid == false) return true;
  return ended_badly(last.status) || last.failure_kind.has_value();
}

bool result_fails_run(const RunResult& r, bool require_available) {
  if (r.schema_valid == false || r.failure_kind) return true;
  // Without the requirement a skipped result passes, unless a check above already failed it.
  if (!require_available) return ended_badly(r.status);
  switch (r.status) {
    case TurnStatus::Ok:
    case TurnStatus::Planned:
      return false;
    case TurnStatus::Skipped:
      return !r.available;
    default:
      return true;
  }
}

bool run_failed(std::span<const RunResult> results, bool require_available) {
  for (const RunResult& r : results) {
    if (result_fails_run(r, require_available)) return true;
  }
  return false;
}

RunResult build_planned_result(const std::string& harness, const std::string& executable,
                               std::vector<std::string> command, bool available,
                               OutputFormat output_format, const std::optional<std::string>& prompt,
                               const std::optional<std::string>& model) {
  RunResult r;
  r.harness = harness;
  r.harness_id = harness;
  r.bin = executable;
  r.command = std::move(command);
  // An absent prompt is recorded as empty text, while an absent model stays absent.
  r.prompt = prompt.value_or("");
  r.model = model;
  r.available = available;
  r.output_format = output_format;
  r.status = TurnStatus::Planned;
  r.duration_ms = 0;
  return r;
}

}  // namespace bridlewick
