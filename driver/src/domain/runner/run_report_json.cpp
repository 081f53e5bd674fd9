// The JSON form of a driver run's report, written by hand so the key order is the record's own
// and each nested record keeps the form its own writer gives it.
#include "driver/domain/runner/run_report_json.hpp"

#include <array>

#include "base/json/compact_object.hpp"
#include "base/json/json.hpp"
#include "driver/domain/runner/run_result_json.hpp"

namespace bridlewick {
namespace {

using base::append_json_string;
using base::CompactObject;

// Indexed by the numeric value of FallThroughReason, so the order here must follow the
// enumerators; a new reason needs its word at the same position.
constexpr std::array<std::string_view, 11> kFallThroughWords = {
    "not-installed",   "spawn-error",       "auth",
    "quota",           "session-not-found", "untrusted-directory",
    "input-too-large", "model-mismatch",    "model-not-found",
    "rate-limit",      "server-overloaded"};

std::string string_array(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& word : words) {
    // A size above 1 means that something follows the opening bracket, so the first word gets no
    // comma: two words a and b give ["a","b"], and an empty list gives [].
    if (out.size() > 1) out.push_back(',');
    append_json_string(out, word);
  }
  out.push_back(']');
  return out;
}

std::string session_json(const SessionReport& session) {
  std::string out;
  CompactObject o(out);
  o.text("name", session.name);
  o.text("phase", session.phase);
  o.text_or_null("token", session.token);
  o.text_or_null("store_file", session.store_file);
  o.close();
  return out;
}

std::string batch_json(const BatchReport& batch) {
  std::string out;
  CompactObject o(out);
  o.text("strategy", batch_strategy_word(batch.strategy));
  o.u64("prompt_count", batch.prompt_count);
  o.raw("forked", batch.forked ? "true" : "false");
  o.close();
  return out;
}

std::string fallback_json(const FallbackReport& fallback) {
  std::string out;
  CompactObject o(out);
  o.text_or_null("ran", fallback.ran);
  std::string entries = "[";
  for (const FallThrough& entry : fallback.fell_through) {
    if (entries.size() > 1) entries.push_back(',');
    // The entry object is written straight into the array text, which is why the separating comma
    // has to go in before it and the closing bracket after the loop.
    CompactObject e(entries);
    e.text("harness", entry.harness);
    e.text("reason", fall_through_reason_word(entry.reason));
    e.text_or_null("detail", entry.detail);
    e.close();
  }
  entries.push_back(']');
  // Added raw because the array is already JSON; adding it as text would turn it into one quoted
  // string.
  o.raw("fell_through", entries);
  o.raw("stopped_without_work", fallback.stopped_without_work ? "true" : "false");
  o.close();
  return out;
}

std::string control_json(const ControlReport& control) {
  std::string out;
  CompactObject o(out);
  o.text("socket", control.socket);
  o.text("mechanism", control_mechanism_name(control.mechanism));
  std::string events = "[";
  for (const ControlEvent& event : control.interrupts) {
    if (events.size() > 1) events.push_back(',');
    CompactObject e(events);
    if (const auto* served = std::get_if<ControlServed>(&event)) {
      e.text("outcome", "served");
      e.text("verb", "interrupt");
      e.text("at", served->at);
      if (served->redirected) e.raw("redirected", "true");
    } else {
      // std::get throws std::bad_variant_access when the event holds neither of the two kinds
      // handled here, so a new kind of event needs its own branch.
      const auto& refused = std::get<ControlRefused>(event);
      e.text("outcome", "refused");
      e.text("verb", "interrupt");
      e.text("at", refused.at);
      e.text("reason", refused.reason);
    }
    e.close();
  }
  events.push_back(']');
  o.raw("interrupts", events);
  o.close();
  return out;
}

// The writer runs only when there is a value, and its result is inserted unescaped, so it must
// return one complete JSON value.
template <typename T, typename Writer>
void nested_or_null(CompactObject& o, std::string_view key, const std::optional<T>& value,
                    Writer writer) {
  if (value) {
    o.raw(key, writer(*value));
  } else {
    o.null(key);
  }
}

}  // namespace

std::string_view fall_through_reason_word(FallThroughReason reason) {
  // The lookup is not range-checked: the reason's numeric value must be below 11.
  return kFallThroughWords[static_cast<std::size_t>(reason)];
}

// Each call on the object adds one key, so the order of the statements is the key order of the
// form, and moving one changes the output. Nested records are first rendered into strings of their
// own and then inserted whole.
std::string run_report_to_json_text(const RunReport& r) {
  std::string out;
  // Only a starting capacity to save reallocations; longer reports still grow the string.
  out.reserve(1024);
  CompactObject o(out);
  o.text("schema_version", r.schema_version);
  o.text("bridlewick_version", r.bridlewick_version);
  o.text("prompt", r.prompt);
  o.text_or_null("model", r.model);
  // The record keeps "no models" as an empty list; the form says null for it.
  if (r.models.empty()) {
    o.null("models");
  } else {
    o.raw("models", string_array(r.models));
  }
  o.text_or_null("resume", r.resume);
  o.raw("fork", r.fork ? "true" : "false");
  nested_or_null(o, "session", r.session, session_json);
  o.text("permission_mode", permission_mode_name(r.permission_mode));
  o.raw("bypass_permissions", r.bypass_permissions ? "true" : "false");
  o.raw("dry_run", r.dry_run ? "true" : "false");
  if (r.schema) {
    o.json("schema", *r.schema);
  } else {
    o.null("schema");
  }
  // An unset count stays unset through the conversion, so it is written as null and remains
  // distinct from a count of 0.
  o.u64_or_null("schema_max_retries", r.schema_max_retries
                                          ? std::optional<std::uint64_t>(*r.schema_max_retries)
                                          : std::nullopt);
  nested_or_null(o, "batch", r.batch, batch_json);
  nested_or_null(o, "fallback", r.fallback, fallback_json);
  if (r.mock_rules) {
    o.json("mock_rules", *r.mock_rules);
  } else {
    o.null("mock_rules");
  }
  o.text_or_null("spy_file", r.spy_file);
  o.text_or_null("history_file", r.history_file);
  // Unlike the model list above, an empty list of config files stays [] and does not become null.
  o.raw("config_files", string_array(r.config_files));
  nested_or_null(o, "control", r.control, control_json);
  std::string results = "[";
  for (const RunResult& result : r.results) {
    if (results.size() > 1) results.push_back(',');
    results += run_result_to_json(result);
  }
  results.push_back(']');
  o.raw("results", results);
  o.close();
  return out;
}

// Built by parsing the text form, so special cases such as null for an empty model list hold here
// too, at the cost of a second pass over the whole report.
base::Json run_report_to_json(const RunReport& report) {
  return base::Json::parse(run_report_to_json_text(report));
}

}  // namespace bridlewick
