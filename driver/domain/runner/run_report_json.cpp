// The run report's JSON form, written by hand like the result's so that the key order is the
// record's own and the readers (the bridge, the smoke probe) find every key in its place.
#include "driver/domain/runner/run_report_json.hpp"

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/runner/chain_rules.hpp"
#include "driver/domain/runner/run_result_json.hpp"

namespace bridlewick {
namespace {

using base::CompactObject;

std::string control_event_to_json(const ControlEvent& event) {
  std::string out;
  CompactObject o(out);
  if (const auto* served = std::get_if<ControlServed>(&event)) {
    o.text("outcome", "served");
    o.text("verb", "interrupt");
    o.text("at", served->at);
    if (served->redirected) o.raw("redirected", "true");
  } else {
    const auto& refused = std::get<ControlRefused>(event);
    o.text("outcome", "refused");
    o.text("verb", "interrupt");
    o.text("at", refused.at);
    o.text("reason", refused.reason);
  }
  o.close();
  return out;
}

template <class T, class Write>
void optional_object(CompactObject& o, std::string_view key, const std::optional<T>& value,
                     Write write) {
  if (value) {
    o.raw(key, write(*value));
  } else {
    o.null(key);
  }
}

}  // namespace

std::string fallback_report_to_json(const FallbackReport& fallback) {
  std::string out;
  CompactObject o(out);
  o.text_or_null("ran", fallback.ran);
  o.list("fell_through", fallback.fell_through, [](std::string& into, const FallThrough& entry) {
    CompactObject e(into);
    e.text("harness", entry.harness);
    e.text("reason", fall_through_reason_word(entry.reason));
    e.text_or_null("detail", entry.detail);
    e.close();
  });
  o.raw("stopped_without_work", fallback.stopped_without_work ? "true" : "false");
  o.close();
  return out;
}

std::string session_report_to_json(const SessionReport& session) {
  std::string out;
  CompactObject o(out);
  o.text("name", session.name);
  o.text("phase", session.phase);
  o.text_or_null("token", session.token);
  o.text_or_null("store_file", session.store_file);
  o.close();
  return out;
}

std::string control_report_to_json(const ControlReport& control) {
  std::string out;
  CompactObject o(out);
  o.text("socket", control.socket);
  o.text("mechanism", control_mechanism_name(control.mechanism));
  o.list("interrupts", control.interrupts, [](std::string& into, const ControlEvent& event) {
    into += control_event_to_json(event);
  });
  o.close();
  return out;
}

namespace {

void append_run_report_json(std::string& out, const RunReport& r, const JsonPieces* pieces) {
  CompactObject o(out);
  o.text("schema_version", r.schema_version);
  o.text("bridlewick_version", r.bridlewick_version);
  o.text("prompt", r.prompt);
  o.text_or_null("model", r.model);
  o.text_list("models", r.models);
  o.text_or_null("resume", r.resume);
  o.raw("fork", r.fork ? "true" : "false");
  optional_object(o, "session", r.session, session_report_to_json);
  o.text("permission_mode", permission_mode_name(r.permission_mode));
  o.raw("bypass_permissions", r.bypass_permissions ? "true" : "false");
  o.raw("dry_run", r.dry_run ? "true" : "false");
  if (r.schema) {
    o.json("schema", *r.schema);
  } else {
    o.null("schema");
  }
  o.u64_or_null("schema_max_retries", r.schema_max_retries
                                          ? std::optional<std::uint64_t>(*r.schema_max_retries)
                                          : std::nullopt);
  optional_object(o, "batch", r.batch, [](const BatchReport& batch) {
    std::string text;
    CompactObject b(text);
    b.text("strategy", batch_strategy_word(batch.strategy));
    b.u64("prompt_count", batch.prompt_count);
    b.raw("forked", batch.forked ? "true" : "false");
    b.close();
    return text;
  });
  optional_object(o, "fallback", r.fallback, fallback_report_to_json);
  if (r.mock_rules) {
    o.json("mock_rules", *r.mock_rules);
  } else {
    o.null("mock_rules");
  }
  o.text_or_null("spy_file", r.spy_file);
  o.text_or_null("history_file", r.history_file);
  o.text_list("config_files", r.config_files);
  optional_object(o, "control", r.control, control_report_to_json);
  o.list("results", r.results, [pieces](std::string& into, const RunResult& result) {
    append_run_result_json(into, result, pieces);
  });
  o.close();
}

}  // namespace

std::string run_report_to_json(const RunReport& r) {
  std::string out;
  append_run_report_json(out, r, nullptr);
  return out;
}

void write_run_report_json(const RunReport& r, const std::function<void(std::string_view)>& take,
                           std::size_t piece_bytes) {
  const JsonPieces pieces{take, piece_bytes};
  std::string out;
  out.reserve(pieces.bound + pieces.bound / 4);
  append_run_report_json(out, r, &pieces);
  if (!out.empty()) take(out);
}

}  // namespace bridlewick
