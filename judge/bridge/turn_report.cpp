// Picking the result that played a turn, its failure, and the replies built from it.
#include "judge/bridge/turn_report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/text/utf8.hpp"
#include "driver/domain/adapters/output/failure_classification.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/provider_base/turn_attribution.hpp"

namespace vantorel {
namespace {

using bridlewick::FailureKind;
using bridlewick::FallThroughReason;
using bridlewick::TurnStatus;
using Kind = ProviderFailureKind;

// Gives the reason a fallback candidate was passed over as the provider error's kind. Both reasons
// that mean no process came up become `Spawn`, and the last four reasons have no counterpart of
// their own, so they share `Other`. The switch has no default, which lets a compiler warn when a
// new enumerator is not handled; the return after it covers a value outside the enumeration.
Kind kind_of_reason(FallThroughReason reason) {
  switch (reason) {
    case FallThroughReason::NotInstalled:
    case FallThroughReason::SpawnError:
      return Kind::Spawn;
    case FallThroughReason::Auth:
      return Kind::Auth;
    case FallThroughReason::Quota:
      return Kind::Quota;
    case FallThroughReason::ModelNotFound:
      return Kind::ModelNotFound;
    case FallThroughReason::RateLimit:
      return Kind::RateLimit;
    case FallThroughReason::ServerOverloaded:
      return Kind::Overloaded;
    case FallThroughReason::SessionNotFound:
    case FallThroughReason::UntrustedDirectory:
    case FallThroughReason::InputTooLarge:
    case FallThroughReason::ModelMismatch:
      return Kind::Other;
  }
  return Kind::Other;
}

// The same mapping for a failure kind found on a result. It never yields `Spawn`, `Timeout` or
// `Cancelled`: `describe_result_failure` takes those from the result's status when no failure kind
// is set.
Kind kind_of_failure(FailureKind kind) {
  switch (kind) {
    case FailureKind::Auth:
      return Kind::Auth;
    case FailureKind::RateLimit:
      return Kind::RateLimit;
    case FailureKind::ModelNotFound:
      return Kind::ModelNotFound;
    case FailureKind::Quota:
      return Kind::Quota;
    case FailureKind::ServerOverloaded:
      return Kind::Overloaded;
    case FailureKind::SessionNotFound:
    case FailureKind::ToolDeferred:
    case FailureKind::UntrustedDirectory:
    case FailureKind::InputTooLarge:
    case FailureKind::ModelMismatch:
      return Kind::Other;
  }
  return Kind::Other;
}

// Whether a result carries anything the conversation can take as the worker's reply: work on
// its tools, or an answer. A tool's own report of a failed call to its model service, given as
// its answer, is none; so is a message event without an answer, which only an error line (whose
// words are no answer) leaves.
bool answered(const bridlewick::RunResult& result) {
  // Tool work is looked for first, so a result with one tool call counts as answered even when its
  // text is blank or is a service error.
  if (result.events) {
    for (std::size_t i = 0; i < result.events->size(); ++i) {
      const std::string_view kind = result.events->kind(i);
      if (kind == "tool_call" || kind == "tool_result") return true;
    }
  }
  if (!result.text || base::is_blank(*result.text)) return false;
  // The wording of a service error depends on the tool, so the harness name selects the dialect
  // the text is tested against.
  return !bridlewick::is_service_error_text(bridlewick::failure_dialect_of(result.harness),
                                            *result.text);
}

// Separates candidates that never became a process from those that ran and then failed;
// `pick_report_result` words its message by it.
bool started(FallThroughReason reason) {
  return reason != FallThroughReason::NotInstalled && reason != FallThroughReason::SpawnError;
}

// The six timing keys of the picked result's raw object; any misfit drops them all.
Supplemental read_supplemental(const base::Json& value, std::size_t picked) {
  if (!value.is_object()) return {};
  // `picked` indexes the parsed report's results, so the raw array has to hold the same results in
  // the same order. A missing or shorter array gives empty timing rather than an error.
  const auto results = value.find("results");
  if (results == value.end() || !results->is_array() || picked >= results->size()) return {};
  const base::Json& result = (*results)[picked];
  if (!result.is_object()) return {};
  Supplemental timing;
  // Both readers return whether the value fits, not whether one was stored: null fits and leaves
  // the field absent.
  auto count = [](const base::Json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) return true;
    // A value built in memory may hold a non-negative count as a signed integer.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
      return false;
    }
    // Reached only for a non-negative integer: 1200 is stored, while -1, 1.5 and "1200" were
    // turned away above.
    out = v.get<std::uint64_t>();
    return true;
  };
  auto text = [](const base::Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  // A key that matches none of the names leaves `fits` true, so other fields of the result never
  // cost it its timing.
  for (const auto& [key, v] : result.items()) {
    bool fits = true;
    if (key == "model_ms")
      fits = count(v, timing.model_ms);
    else if (key == "tool_ms")
      fits = count(v, timing.tool_ms);
    else if (key == "time_to_first_token_ms")
      fits = count(v, timing.time_to_first_token_ms);
    else if (key == "started_at")
      fits = text(v, timing.started_at);
    else if (key == "finished_at")
      fits = text(v, timing.finished_at);
    else if (key == "history_id")
      fits = text(v, timing.history_id);
    // Returns a fresh value instead of `timing`, which may be partly filled: with `model_ms` 1200
    // and a string in `tool_ms`, neither is reported.
    if (!fits) return {};
  }
  return timing;
}

// The common end of the three public entry points. It picks the result, takes ownership of the
// report, then fills in timing and failure; a null `raw` means there is no timing to read.
std::expected<TurnReport, ProviderError> finish_report(std::string_view role,
                                                       bridlewick::RunReport report,
                                                       const base::Json* raw) {
  // The pick has to come before the report is moved into `out`. It keeps an index rather than a
  // pointer, so it stays valid after the move.
  auto pick = BASE_TRY(pick_report_result(role, report));
  TurnReport out{std::move(report), pick.index, {}, std::move(pick.failure)};
  // Without a picked result the failure that came with the pick stands. With one, the pick carried
  // no failure, and the result itself decides. From here on the report must be read through
  // `out.report`, since `report` has been moved from.
  if (out.picked) {
    if (raw) out.timing = read_supplemental(*raw, *out.picked);
    out.failure =
        describe_result_failure(role, out.report.results[*out.picked], served_a_stop(out.report));
  }
  return out;
}

}  // namespace

std::expected<TurnReport, ProviderError> read_turn_report(std::string_view role,
                                                          const base::Json& value) {
  auto report = bridlewick::read_run_report(value);
  if (!report) {
    return std::unexpected(ProviderError::unreadable_answer(
        std::string(role), fmt::format("bridlewick report had an unreadable shape: {}; got: {}",
                                       report.error(), base::to_compact_json(value))));
  }
  // `value` is lent only for the length of the call; the timing is copied out of it.
  return finish_report(role, std::move(*report), &value);
}

std::expected<TurnReport, ProviderError> finish_turn_report(std::string_view role,
                                                            bridlewick::RunReport report,
                                                            const base::Json& raw) {
  return finish_report(role, std::move(report), &raw);
}

std::expected<TurnReport, ProviderError> convert_run_outcome(std::string_view role,
                                                             bridlewick::RunReport report) {
  return finish_report(role, std::move(report), nullptr);
}

ProviderError convert_run_error(std::string_view role, std::string_view driver_error) {
  return ProviderError::provider(
      std::string(role), fmt::format("bridlewick run failed: {}", driver_error), Kind::Protocol);
}

ProviderError append_run_failure(ProviderError error, const std::optional<std::string>& text) {
  // An error that holds another alternative than `Provider` comes back untouched.
  auto* failure = std::get_if<ProviderError::Provider>(&error.value);
  if (failure == nullptr || !text) return error;
  const std::string_view trimmed = base::trim_white_space(*text);
  // Text of nothing but white space adds nothing, so no message ends in a bare "; ". For example,
  // "no session" with " disk full\n" becomes "no session; disk full".
  if (!trimmed.empty()) failure->message = fmt::format("{}; {}", failure->message, trimmed);
  return error;
}

// Chooses by index which result stands for the turn. Three outcomes are possible: an index, a
// failure without an index when no fallback candidate ran, or an error when a result was due and
// the list is empty.
std::expected<ReportPick, ProviderError> pick_report_result(std::string_view role,
                                                            const bridlewick::RunReport& report) {
  const auto& results = report.results;
  if (!report.fallback) {
    if (results.empty()) {
      return std::unexpected(ProviderError::unreadable_answer(
          std::string(role), "bridlewick report carried no results"));
    }
    // Without a fallback chain the first result is the turn's, however many the report lists.
    return ReportPick{0, std::nullopt};
  }
  const auto& fallback = *report.fallback;
  if (!fallback.ran) {
    std::vector<std::string> entries;
    // Each candidate's own failure text goes with it: the reason word alone ("auth") does not
    // tell the operator what to fix.
    for (const auto& entry : fallback.fell_through) {
      std::string text =
          fmt::format("{} [{}]", entry.harness, bridlewick::fall_through_reason_word(entry.reason));
      const std::string said = bridlewick::fall_through_text(report, entry);
      if (!said.empty()) text += fmt::format(": {}", quote_output(said));
      entries.push_back(std::move(text));
    }
    // The last candidate's reason classifies the whole chain: `NotInstalled` followed by `Quota`
    // gives `Quota`. The empty check also guards `back()`, which must not be called on an empty
    // list.
    const Kind kind = fallback.fell_through.empty()
                          ? Kind::Spawn
                          : kind_of_reason(fallback.fell_through.back().reason);
    // One candidate that started is enough to drop "to start" from the message and to part the
    // entries with "; " instead of ", ". Two candidates that were both not installed read "all 2
    // candidate(s) failed to start (...)".
    const bool any_started = std::any_of(fallback.fell_through.begin(), fallback.fell_through.end(),
                                         [](const auto& entry) { return started(entry.reason); });
    return ReportPick{
        std::nullopt,
        ProviderError::provider(
            std::string(role),
            fmt::format("no bridlewick fallback candidate could run the turn; all {} candidate(s) "
                        "failed{} ({})",
                        fallback.fell_through.size(), any_started ? "" : " to start",
                        fmt::join(entries, any_started ? "; " : ", ")),
            kind)};
  }
  if (results.empty()) {
    return std::unexpected(ProviderError::unreadable_answer(
        std::string(role),
        fmt::format("bridlewick reported fallback harness `{}` but carried no results",
                    *fallback.ran)));
  }
  // Walks from the end, so the latest of several results for the same harness wins. The decrement
  // happens inside the condition: with three results the body sees 2, 1, 0, and the unsigned index
  // is never used after wrapping.
  for (std::size_t i = results.size(); i-- > 0;) {
    // The name in `ran` is accepted as either the result's id or its harness name.
    if (results[i].harness_id == *fallback.ran || results[i].harness == *fallback.ran) {
      return ReportPick{i, std::nullopt};
    }
  }
  // No result matches the name, so the last one is taken; the check for an empty list above keeps
  // this subtraction from wrapping.
  return ReportPick{results.size() - 1, std::nullopt};
}

std::optional<ProviderError> describe_result_failure(std::string_view role,
                                                     const bridlewick::RunResult& result,
                                                     bool stopped_by_interrupt) {
  // A failure kind outranks the status: a result that carries one is a failure even if its status
  // is `Ok` or `Nonzero`.
  if (result.failure_kind) {
    std::string message = bridlewick::result_failure_text(result);
    const std::string_view word = bridlewick::failure_kind_word(*result.failure_kind);
    // The driver's own sentence stands as it is; the tool's words are framed with who said them.
    const bool driver_sentence = result.error && message == base::trim_white_space(*result.error);
    if (!driver_sentence) {
      // An empty text leaves only the kind's word to report; otherwise the harness id and the word
      // go in front of the tool's text.
      message = message.empty()
                    ? fmt::format("harness failed ({})", word)
                    : fmt::format("harness `{}` failed ({}): {}", result.harness_id, word, message);
    }
    return ProviderError::provider(std::string(role), std::move(message),
                                   kind_of_failure(*result.failure_kind));
  }
  Kind kind = Kind::Protocol;
  switch (result.status) {
    case TurnStatus::Ok:
      return std::nullopt;
    case TurnStatus::Nonzero: {
      // A failed exit that still answered is the worker's reply. One that answered nothing is no
      // turn at all: the worker's reply is taken as it stands, while the judging roles parse
      // theirs and ask again when there is nothing to parse.
      if (role != "respond" || answered(result)) return std::nullopt;
      // The message falls back to the exit code when the result has no failure text, and to -1
      // when no code was recorded either.
      const std::string said = bridlewick::result_failure_text(result);
      return ProviderError::provider(
          std::string(role),
          fmt::format("harness `{}` ended without an answer: {}", result.harness_id,
                      said.empty() ? fmt::format("exit code {}", result.exit_code.value_or(-1))
                                   : quote_output(said)),
          Kind::Other);
    }
    case TurnStatus::Timeout:
      kind = Kind::Timeout;
      break;
    case TurnStatus::Cancelled:
      kind = Kind::Cancelled;
      break;
    case TurnStatus::SpawnError:
    case TurnStatus::Skipped:
      kind = Kind::Spawn;
      break;
    case TurnStatus::Planned:
      kind = Kind::Protocol;
      break;
  }
  // Only the statuses that broke out of the switch get here. The result's own error text is
  // preferred, and the status word stands in when there is none.
  const std::string detail = result.error
                                 ? *result.error
                                 : fmt::format("bridlewick reported status `{}`",
                                               bridlewick::turn_status_word(result.status));
  // Only the wording changes for an interrupted turn; the kind is `Cancelled` either way.
  if (result.status == TurnStatus::Cancelled && stopped_by_interrupt) {
    return ProviderError::provider(
        std::string(role),
        fmt::format("an operator's interrupt stopped the turn of harness `{}`: {}",
                    result.harness_id, detail),
        kind);
  }
  return ProviderError::provider(
      std::string(role),
      fmt::format("harness `{}` did not run the turn: {}", result.harness_id, detail), kind);
}

// Keeps the order of the picked result's events and skips those that `tool_event_from_action` does
// not turn into a tool event. No picked result, or one without events, gives an empty list.
std::vector<ToolEvent> collect_tool_events(const TurnReport& report) {
  std::vector<ToolEvent> out;
  const auto* result = report.picked_result();
  if (!result || !result->events) return out;
  for (const auto& event : *result->events) {
    if (auto tool = tool_event_from_action(event)) out.push_back(std::move(*tool));
  }
  return out;
}

// Does not look at `report.failure`, so a caller has to check that first. With no picked result
// the message and usage keep their defaults, while redirections and what was left running are
// still gathered from the whole report.
RespondPayload turn_reply(const TurnReport& report) {
  RespondPayload reply;
  if (const auto* result = report.picked_result()) {
    reply.message = result->text.value_or("");
    reply.usage = usage_if_any(result->usage);
  }
  reply.events = collect_tool_events(report);
  reply.redirections = served_redirections(report.report);
  // Every candidate of a chain may have left something running, not only the one that answered.
  for (const auto& ran : report.report.results) {
    reply.left_running.insert(reply.left_running.end(), ran.left_running.begin(),
                              ran.left_running.end());
  }
  return reply;
}

}  // namespace vantorel
