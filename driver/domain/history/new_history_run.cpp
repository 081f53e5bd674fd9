// Turning a finished job into its run line: copied fields, the version stamp and the timing gate.
#include "driver/domain/history/new_history_run.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.hpp"
#include "driver/domain/harness/harness_registry.hpp"

namespace bridlewick {
namespace {

// A failure kind overrules the status: an Ok or Planned run that carries one is not a plain
// success. The write gate uses this to decide which runs may lack timing.
bool is_plain_success(const HistoryRunRecord& r) {
  return (r.status == TurnStatus::Ok || r.status == TurnStatus::Planned) && !r.failure_kind;
}

bool any_event_has_timing_source(const std::optional<std::vector<ActionEvent>>& events) {
  if (!events) return false;
  for (const auto& e : *events) {
    if (e.timing_source) return true;
  }
  return false;
}

// Without a start or an observed time the results' statuses cannot be placed in time, so
// they are not kept.
void clear_untimed_result_statuses(NewHistoryRun& run) {
  // A start or an observed tool time is enough to keep the statuses. Otherwise only tool_result
  // events lose theirs; a tool_call keeps its status, which the gate reads later.
  if (run.record.started_at || run.record.observed_tool_ms || !run.events) return;
  for (auto& e : *run.events) {
    if (e.kind == "tool_result") e.status.reset();
  }
}

}  // namespace

std::optional<std::string> truncate_history_text(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Lengths are counted in characters, not bytes. The ellipsis added below takes three bytes but
  // counts as one character, so a cut text has exactly kHistoryErrorMaxChars characters.
  if (base::utf8_char_count(trimmed) <= kHistoryErrorMaxChars) return std::string(trimmed);
  std::string out(base::utf8_first_chars(trimmed, kHistoryErrorMaxChars - 1));
  out += "\xE2\x80\xA6";
  return out;
}

std::string stamp_history_version(const NewHistoryRun& run) {
  const HistoryRunRecord& r = run.record;
  unsigned minor = 1;
  // The minor version can only rise, so the order of the checks below does not matter. A run with
  // an error (3) and work (7) is stamped 1.7, and one with none of these fields stays at 1.1.
  const auto need = [&](unsigned v) { minor = std::max(minor, v); };
  if (r.observed_tool_ms) need(2);
  if (any_event_has_timing_source(run.events)) need(2);
  if (run.partial_invocation) need(3);
  if (r.error) need(3);
  if (r.status == TurnStatus::Cancelled) need(4);
  if (r.failure_kind) need(failure_kind_min_minor(*r.failure_kind));
  if (r.work) need(7);
  if (r.observed_model) need(8);
  return fmt::format("1.{}", minor);
}

NewHistoryRun build_history_run(const RunHistory& history, const std::string& history_id,
                                const std::string& timestamp, PermissionMode permission_mode,
                                const std::optional<std::string>& first_prompt,
                                const RunResult& result) {
  NewHistoryRun run;
  HistoryRunRecord& r = run.record;
  r.history_id = history_id;
  r.session = history.session;
  r.name = history.name;
  r.labels = history.labels;
  r.project = history.project;
  r.timestamp = timestamp;
  r.harness = result.harness;
  r.variant = result.variant;
  r.harness_id = result.harness_id;
  r.model = result.model;
  r.observed_model = result.observed_model;
  // The prompt reported by the result wins; first_prompt stands in only when that is empty, and
  // with neither the field is an empty string.
  r.prompt = !result.prompt.empty() ? result.prompt : first_prompt.value_or(std::string());
  r.permission_mode = permission_mode;
  r.status = result.status;
  r.exit_code = result.exit_code;
  r.duration_ms = result.duration_ms;
  r.text = result.text;
  r.text_source = result.text_source;
  r.usage = result.usage;
  r.attempts = result.attempts;
  r.session_id = result.session_id;
  r.failure_kind = result.failure_kind;
  // Work is copied only for an unfinished status without a failure kind. Its presence alone raises
  // the stamp to 1.7, so copying it for other runs would lift their version too.
  if (!result.failure_kind && is_unfinished_status(result.status)) r.work = result.work;

  // A non-blank error from the result is stored whatever the status. Standard error is used only
  // for a failure status, and blank output there leaves the field unset because
  // truncate_history_text returns nothing.
  if (result.error && !base::is_blank(*result.error)) {
    r.error = truncate_history_text(*result.error);
  } else if (is_failure_status(result.status)) {
    r.error = truncate_history_text(result.stderr_text);
  }

  // Each kind of telemetry fills its own fields: provider timing all five, a partial invocation
  // just the start, and stdout observation just observed_tool_ms. The gate relies on this
  // separation, since it refuses observed time mixed with provider timing.
  if (result.telemetry) {
    if (const auto* measured = std::get_if<ProviderMeasured>(&*result.telemetry)) {
      r.started_at = measured->started_at;
      r.finished_at = measured->finished_at;
      r.model_ms = measured->model_ms;
      r.tool_ms = measured->tool_ms;
      r.time_to_first_token_ms = measured->time_to_first_token_ms;
    } else if (const auto* partial = std::get_if<PartialInvocation>(&*result.telemetry)) {
      r.started_at = partial->started_at;
      run.partial_invocation = true;
    } else if (const auto* observed = std::get_if<StdoutObserved>(&*result.telemetry)) {
      r.observed_tool_ms = observed->tool_ms;
    }
  }
  if (result.events) run.events = result.events->to_vector();

  // Stamping must follow all the field assignments above, because the version is worked out from
  // which fields are set.
  r.schema_version = stamp_history_version(run);
  clear_untimed_result_statuses(run);
  return run;
}

HistoryRunRecord build_history_run_record(const NewHistoryRun& run) {
  return run.record;
}

bool events_lack_telemetry(const NewHistoryRun& run) {
  // With an observed tool time, or with no event list, the events are not looked at and count as
  // having no telemetry.
  if (run.record.observed_tool_ms || !run.events) return true;
  for (const auto& e : *run.events) {
    if (e.started_at || e.finished_at || e.duration_ms || e.status) return false;
  }
  return true;
}

std::expected<void, std::string> new_run_has_complete_telemetry(const NewHistoryRun& run) {
  const HistoryRunRecord& r = run.record;
  const auto fail = [] { return std::unexpected(std::string(kIncompleteTelemetry)); };
  // This is empty when the stamp cannot be read. Step 2 refuses such a run, which is what makes
  // the plain dereference of minor in step 3 valid.
  const auto minor = history_version_minor(r.schema_version);

  // 1. Timing source and observed time.
  if (minor && *minor >= 2) {
    // Observed tool time needs a total duration and excludes every provider timing field. Below
    // minor 2, neither it nor an event timing source may appear at all.
    if (r.observed_tool_ms && (!r.duration_ms || r.started_at || r.finished_at || r.model_ms ||
                               r.tool_ms || r.time_to_first_token_ms)) {
      return fail();
    }
  } else if (any_event_has_timing_source(run.events) || r.observed_tool_ms) {
    return fail();
  }

  // 2. Fields that need a version or a status.
  if (!minor || !fields_fit_version(r, *minor)) return fail();

  // 3. Timing shape.
  bool check_model_shape = false;
  // The shape is chosen by which fields are set: a finish time, or a start with model time, leads
  // to the full check; no start means no provider timing at all; a start without model time is a
  // partial invocation.
  if (r.finished_at) {
    if (!r.started_at || !r.model_ms) return fail();
    check_model_shape = true;
  } else if (!r.started_at) {
    if (r.model_ms || r.tool_ms || r.time_to_first_token_ms) return fail();
    // A plain success may go untimed only if its harness has no telemetry format and its events
    // carry none either. Failed, cancelled or otherwise unfinished runs pass this point without
    // timing.
    if (is_plain_success(r) &&
        !(harness_lacks_telemetry_format(r.harness) && events_lack_telemetry(run))) {
      return fail();
    }
  } else if (!r.model_ms) {
    // A started-only run cannot be a plain success and needs minor 3, which stamp_history_version
    // grants through partial_invocation. Its first token may not come later than the whole
    // duration: 500 ms in a 400 ms run is refused.
    if (r.tool_ms || is_plain_success(r) || *minor < 3 || r.started_at->empty() || !r.duration_ms ||
        (r.time_to_first_token_ms && *r.time_to_first_token_ms > *r.duration_ms)) {
      return fail();
    }
  } else {
    check_model_shape = true;
  }
  if (check_model_shape) {
    // Model and tool time must fit in the duration: 700 ms and 200 ms need at least 900 ms. The
    // sum saturates so that huge values cannot wrap round to a small total and pass.
    if (!r.tool_ms || r.started_at->empty() || !r.duration_ms ||
        *r.duration_ms < saturating_add(*r.model_ms, *r.tool_ms)) {
      return fail();
    }
    // Model time without a finish time is accepted for other statuses, but Ok and Nonzero must
    // have an end.
    if (!r.finished_at && (r.status == TurnStatus::Ok || r.status == TurnStatus::Nonzero)) {
      return fail();
    }
    if (run.events) {
      for (const auto& e : *run.events) {
        if (e.kind != "tool_call") continue;
        if (!e.tool_call_id || e.tool_call_id->empty() || !e.started_at || !e.status) {
          return fail();
        }
        // Only a call that completed or failed must have an end and a duration; a call in another
        // state may lack both.
        if ((*e.status == ToolCallStatus::Completed || *e.status == ToolCallStatus::Failed) &&
            (!e.finished_at || !e.duration_ms)) {
          return fail();
        }
      }
    }
  }

  // 4. The stored-record rule.
  if (!has_complete_telemetry(build_history_run_record(run))) return fail();
  return {};
}

std::optional<NewHistoryRun> salvage_history_run(const NewHistoryRun& run) {
  // Works on a copy, so the caller's run keeps its timing. The total duration_ms and the events
  // stay in the copy too.
  NewHistoryRun degraded = run;
  HistoryRunRecord& r = degraded.record;
  r.started_at.reset();
  r.finished_at.reset();
  r.model_ms.reset();
  r.tool_ms.reset();
  r.time_to_first_token_ms.reset();
  r.observed_tool_ms.reset();
  degraded.partial_invocation = false;
  // An error text survives only with a failure status or the ToolDeferred kind. An unset failure
  // kind compares unequal to ToolDeferred, so the text is dropped in that case.
  if (r.error && !is_failure_status(r.status) && r.failure_kind != FailureKind::ToolDeferred) {
    r.error.reset();
  }
  // The stamp is taken again because the dropped fields may have been what raised it: a run at 1.3
  // only for its partial invocation falls back to 1.1. An event with a timing source still holds
  // it at 1.2.
  r.schema_version = stamp_history_version(degraded);
  clear_untimed_result_statuses(degraded);
  // Only the stored-record rule is applied here, not the whole gate, which could refuse the run
  // again for the timing just removed.
  if (!has_complete_telemetry(build_history_run_record(degraded))) return std::nullopt;
  return degraded;
}

}  // namespace bridlewick
