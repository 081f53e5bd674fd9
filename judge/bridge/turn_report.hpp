#pragma once

// A read `bridlewick` report as one role turn needs it: the result that played the turn, its
// timing from the raw JSON, and the failure to report; and the replies built from it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_fwd.hpp"
#include "driver/domain/runner/run_report.hpp"
#include "judge/command/provider_reply.hpp"
#include "judge/engine/transcript.hpp"
#include "judge/error/provider_error.hpp"

namespace vantorel {

// The picked result's timing as the report's raw JSON carries it; all absent for an in-process
// run or when any of the six keys does not fit.
struct Supplemental {
  std::optional<std::uint64_t> model_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> history_id;

  bool operator==(const Supplemental&) const = default;
};

// One read report, owned by its turn. `picked` is absent when no fallback candidate could run;
// `failure` is set then, or when the picked result failed.
struct TurnReport {
  bridlewick::RunReport report;
  std::optional<std::size_t> picked;
  Supplemental timing;
  std::optional<ProviderError> failure;

  const bridlewick::RunResult* picked_result() const {
    return picked ? &report.results[*picked] : nullptr;
  }
};

// The result that played the turn, or none together with the turn's failure.
struct ReportPick {
  std::optional<std::size_t> index;
  std::optional<ProviderError> failure;
};

// Reads a parsed report. An unreadable shape and a report without any result to pick are
// errors (`Protocol`); a failed turn is the report's `failure`.
std::expected<TurnReport, ProviderError> read_turn_report(std::string_view role,
                                                          const base::Json& value);

// The same for a report already read from `raw`, whose picked result's timing it takes.
std::expected<TurnReport, ProviderError> finish_turn_report(std::string_view role,
                                                            bridlewick::RunReport report,
                                                            const base::Json& raw);

// The same for the report of an in-process run (no timing).
std::expected<TurnReport, ProviderError> convert_run_outcome(std::string_view role,
                                                             bridlewick::RunReport report);

// An in-process run the driver refused: "bridlewick run failed: {}", `Protocol`.
ProviderError convert_run_error(std::string_view role, std::string_view driver_error);

// An in-process run's failure text added to a `Provider` error as "{message}; {text}", as the
// executable would print it on standard error; the error as it was without a text.
ProviderError append_run_failure(ProviderError error, const std::optional<std::string>& text);

std::expected<ReportPick, ProviderError> pick_report_result(std::string_view role,
                                                            const bridlewick::RunReport& report);

// The failure a result stands for, if any. A `cancelled` result of a turn an operator's interrupt
// stopped (`stopped_by_interrupt`, from the report's control log) says that stop ended it, not
// that its harness failed to run it.
std::optional<ProviderError> describe_result_failure(std::string_view role,
                                                     const bridlewick::RunResult& result,
                                                     bool stopped_by_interrupt = false);

// The worker's reply: the picked result's text, usage and tool events, and the texts the
// operator redirected the turn to; never done.
RespondPayload turn_reply(const TurnReport& report);
std::vector<ToolEvent> collect_tool_events(const TurnReport& report);

}  // namespace vantorel
