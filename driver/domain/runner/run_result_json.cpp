// The JSON forms of a turn's result and of its telemetry, written by hand so the key order is
// the record's own.
#include "driver/domain/runner/run_result_json.hpp"

#include <ranges>

#include "base/json/compact_object.hpp"

namespace bridlewick {

using base::CompactObject;

std::string execution_telemetry_to_json(const ExecutionTelemetry& telemetry) {
  std::string out;
  CompactObject o(out);
  if (const auto* measured = std::get_if<ProviderMeasured>(&telemetry)) {
    o.text("source", "provider_measured");
    o.text("started_at", measured->started_at);
    o.text_or_null("finished_at", measured->finished_at);
    o.u128_or_null("model_ms", measured->model_ms);
    o.u128_or_null("tool_ms", measured->tool_ms);
    o.u128_or_null("time_to_first_token_ms", measured->time_to_first_token_ms);
  } else if (const auto* partial = std::get_if<PartialInvocation>(&telemetry)) {
    o.text("source", "partial_invocation");
    o.text("started_at", partial->started_at);
  } else {
    o.text("source", "stdout_observed");
    o.u128("tool_ms", std::get<StdoutObserved>(telemetry).tool_ms);
  }
  o.close();
  return out;
}

void JsonPieces::spill(std::string& out) const {
  if (!take || out.size() < bound) return;
  take(out);
  out.clear();
}

void JsonPieces::make_room(std::string& out, std::size_t coming) const {
  if (!take || out.size() + coming < bound) return;
  if (!out.empty()) take(out);
  out.clear();
  // Escapes make a text longer; most texts need few.
  out.reserve(coming + coming / 8 + 64);
}

std::string run_result_to_json(const RunResult& r) {
  std::string out;
  append_run_result_json(out, r);
  return out;
}

void append_run_result_json(std::string& out, const RunResult& r, const JsonPieces* pieces) {
  CompactObject o(out);
  o.text("harness", r.harness);
  o.text_or_null("variant", r.variant);
  o.text("harness_id", r.harness_id);
  o.text("bin", r.bin);
  o.raw("available", r.available ? "true" : "false");
  o.text("status", turn_status_word(r.status));
  o.text("prompt", r.prompt);
  o.text_or_null("model", r.model);
  o.text_or_null("observed_model", r.observed_model);
  o.i32_or_null("exit_code", r.exit_code);
  o.u128_or_null("duration_ms", r.duration_ms);
  if (r.telemetry) {
    o.raw("telemetry", execution_telemetry_to_json(*r.telemetry));
  } else {
    o.null("telemetry");
  }
  o.text_list("command", r.command);
  o.text("output_format", output_format_name(r.output_format));
  o.text_or_null("text", r.text);
  o.text_or_null("text_source", r.text_source);
  o.raw("usage", usage_to_json(r.usage));
  o.text_or_null("usage_source", r.usage_source);
  o.text_or_null("session_id", r.session_id);
  if (r.events) {
    // Each event is kept as its text: written as it is, never read back.
    const ActionEventLog& events = *r.events;
    o.list("events", std::views::iota(std::size_t{0}, events.size()),
           [&events, pieces](std::string& into, std::size_t i) {
             events.append_json(into, i);
             if (pieces != nullptr) pieces->spill(into);
           });
  } else {
    o.null("events");
  }
  o.text_or_null("events_source", r.events_source);
  if (r.structured) {
    o.json("structured", *r.structured);
  } else {
    o.null("structured");
  }
  if (r.schema_valid) {
    o.raw("schema_valid", *r.schema_valid ? "true" : "false");
  } else {
    o.null("schema_valid");
  }
  o.u64_or_null("schema_attempts", r.schema_attempts
                                       ? std::optional<std::uint64_t>(*r.schema_attempts)
                                       : std::nullopt);
  o.text_or_null("schema_error", r.schema_error);
  o.text_or_null("failure_kind",
                 r.failure_kind
                     ? std::optional<std::string>(std::string(failure_kind_word(*r.failure_kind)))
                     : std::nullopt);
  o.text_or_null("work", r.work ? std::optional<std::string>(std::string(work_done_word(*r.work)))
                                : std::nullopt);
  o.text_or_null("failure_kind_source", r.failure_kind_source);
  // The kept output is a result's longest text.
  if (pieces != nullptr) pieces->make_room(out, r.stdout_text.size() + r.stderr_text.size());
  o.text("stdout", r.stdout_text);
  o.text("stderr", r.stderr_text);
  o.text_or_null("error", r.error);
  o.close();
}

}  // namespace bridlewick
