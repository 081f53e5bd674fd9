// The payload of each event kind: the records the coordinator and the engines build, and their
// JSON form, which the text rendering and every consumer of the stream read back.
#include "app/event/payloads.hpp"

#include "bus/bounds/bounds.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/json/json.hpp"
#include "base/time/rfc3339.hpp"

namespace tessaloom {
namespace {

// Turns plain records of what happened in a run into the JSON objects published as event payloads.
// Keys are assigned in the order they are meant to appear; a condition that does not hold leaves
// some keys out and gives others a null. Most builders copy their text as it stands, so
// `bound_event_text` and `bound_published_text` do their cutting before a record is built, except
// that `interruption_to_value` bounds its own input. The enum words come from tables indexed by
// the enum's number, so their order must follow the enum.
constexpr std::array<std::string_view, 13> kCauseWords{"auth",
                                                       "rate_limit",
                                                       "model_not_found",
                                                       "quota",
                                                       "overloaded",
                                                       "timeout",
                                                       "cancelled",
                                                       "spawn",
                                                       "protocol",
                                                       "other",
                                                       "signaled",
                                                       "fallback_chain_exhausted",
                                                       "unclassified"};
// Indexed by the value of `InstructionOrigin`: `Supervisor` is 1 and gives `supervisor`.
constexpr std::array<std::string_view, 3> kOriginWords{"task", "supervisor", "delivered"};

}  // namespace

// The lookup has no range check: `RateLimit` is 1 and gives `rate_limit`. A cause added to the
// enum needs its word at the same position, or the index runs past the table.
std::string_view failure_cause_word(FailureCause cause) {
  return kCauseWords[static_cast<std::size_t>(cause)];
}

std::string_view instruction_origin_word(InstructionOrigin origin) {
  return kOriginWords[static_cast<std::size_t>(origin)];
}

base::Json failure_disposition_to_value(const FailureDisposition& record) {
  base::Json out = base::Json::object();
  out["rule"] = liveness_rule_word(record.rule);
  out["cause"] = failure_cause_word(record.cause);
  out["detail"] = record.detail;
  if (record.truncated) out["truncated"] = true;
  // A death without a fallback chain leaves the key out instead of writing an empty array.
  if (!record.candidates.empty()) {
    base::Json candidates = base::Json::array();
    for (const auto& candidate : record.candidates) {
      base::Json entry = base::Json::object();
      entry["identity"] = candidate.identity;
      // An unknown kind is written as null, so a candidate has `identity`, `failure_kind` and
      // `detail` in every case; only `truncated` comes and goes.
      entry["failure_kind"] =
          candidate.failure_kind ? base::Json(*candidate.failure_kind) : base::Json(nullptr);
      entry["detail"] = candidate.detail;
      if (candidate.truncated) entry["truncated"] = true;
      candidates.push_back(std::move(entry));
    }
    out["candidates"] = std::move(candidates);
  }
  return out;
}

base::Json instruction_to_value(const TurnStart& record) {
  base::Json out = base::Json::object();
  out["turn"] = record.turn;
  out["role"] = record.role;
  out["instruction"] = record.instruction;
  if (record.instruction_truncated) out["instruction_truncated"] = true;
  out["started_at"] = record.started_at;
  if (record.origin) serialize_origin_field(out, *record.origin);
  return out;
}

base::Json tool_output_to_value(const TurnActivity& record) {
  base::Json out = base::Json::object();
  out["kind"] = record.kind;
  // `name` is present even when unknown, as null, while `output` and `tool_call_id` are left out
  // when unset. The text rendering reads the null as empty and shows `kind` instead.
  out["name"] = record.name ? base::Json(*record.name) : base::Json(nullptr);
  out["detail"] = record.detail;
  if (record.truncated) out["truncated"] = true;
  if (record.output) out["output"] = *record.output;
  if (record.output_truncated) out["output_truncated"] = true;
  if (record.tool_call_id) out["tool_call_id"] = *record.tool_call_id;
  out["index"] = record.index;
  return out;
}

base::Json turn_usage_to_value(const TurnUsage& record) {
  base::Json usage = base::Json::object();
  // A count that was not reported is left out, not written as 0, so a reader can tell unknown from
  // none. With no counts at all, `usage` is still written, as an empty object.
  const auto& u = record.usage;
  if (u.input_tokens) usage["input_tokens"] = *u.input_tokens;
  if (u.output_tokens) usage["output_tokens"] = *u.output_tokens;
  if (u.cache_read_tokens) usage["cache_read_tokens"] = *u.cache_read_tokens;
  if (u.cache_write_tokens) usage["cache_write_tokens"] = *u.cache_write_tokens;
  // An unset cost leaves the key out, but a cost that is set to NaN or infinity still gives the
  // key, with null.
  if (u.cost_usd) serialize_cost_usd_field(usage, u.cost_usd);
  base::Json out = base::Json::object();
  out["turn"] = record.turn;
  out["role"] = record.role;
  out["usage"] = std::move(usage);
  out["started_at"] = record.started_at;
  out["finished_at"] = record.finished_at;
  if (record.lost) {
    base::Json lost = base::Json::object();
    lost["cause"] = record.lost->cause;
    if (record.lost->harness) lost["harness"] = *record.lost->harness;
    out["lost"] = std::move(lost);
  }
  if (!record.left_running.empty()) {
    base::Json kept = base::Json::array();
    for (const auto& process : record.left_running) {
      base::Json entry = base::Json::object();
      entry["pid"] = process.pid;
      entry["command"] = process.command;
      kept.push_back(std::move(entry));
    }
    out["left_running"] = std::move(kept);
  }
  return out;
}

base::Json harness_identity_to_value(const FallbackStep& record) {
  base::Json out = base::Json::object();
  out["identity"] = record.identity;
  out["reason"] = record.reason;
  if (record.role) out["role"] = *record.role == FallbackRole::Judge ? "judge" : "agent";
  if (record.turn) out["turn"] = *record.turn;
  return out;
}

base::Json member_started_to_value(const RunnerDescription& record) {
  base::Json out = base::Json::object();
  out["runner"] = "library";
  out["engine"] = record.engine;
  out["config"] = record.config;
  out["worktree"] = record.worktree;
  if (record.start_after) out["start_after"] = *record.start_after;
  return out;
}

TurnActivity bound_event_text(std::string kind, std::optional<std::string> name,
                              const std::optional<base::Json>& input,
                              std::optional<std::string_view> output,
                              std::optional<std::string> tool_call_id, std::uint64_t index) {
  std::string source;
  // Only the top-level string values are used, joined by single spaces: `{"path": "a.txt",
  // "limit": 5}` gives `a.txt`. Numbers and nested objects are passed over, and an input that is
  // neither an object nor a string leaves the source text empty.
  if (input && input->is_object()) {
    bool first = true;
    for (const auto& value : *input) {
      if (!value.is_string()) continue;
      if (!first) source.push_back(' ');
      first = false;
      source.append(value.get_ref<const std::string&>());
    }
  } else if (input && input->is_string()) {
    source = input->get<std::string>();
  }
  TurnActivity record;
  auto summary = quillmere::summarize_line(source);
  record.kind = std::move(kind);
  record.detail = std::move(summary.text);
  record.truncated = summary.truncated;
  record.name = std::move(name);
  // An absent output stays unset, which differs from an output that is present but empty: the
  // latter still gets its `output` key in the payload.
  if (output) {
    auto tail = quillmere::bound_tail(*output);
    record.output = std::move(tail.text);
    record.output_truncated = tail.truncated;
  }
  record.tool_call_id = std::move(tool_call_id);
  record.index = index;
  return record;
}

base::Json interruption_to_value(const TurnInterruption& record) {
  base::Json out = base::Json::object();
  out["member"] = record.member;
  out["delivered"] = record.delivered;
  out["input_bytes"] = record.input_bytes;
  if (record.reason) out["reason"] = *record.reason;
  if (record.effect) out["effect"] = *record.effect;
  if (record.turn) out["turn"] = *record.turn;
  // The text is bounded here, at the last step before publishing. `input_bytes` is copied from the
  // record, so it does not shrink when the text is cut.
  if (record.input) {
    auto [text, truncated] = bound_published_text(*record.input);
    out["input"] = std::move(text);
    if (truncated) out["input_truncated"] = true;
  }
  return out;
}

quillmere::BoundedText bound_published_text(std::string_view text) {
  // The tail bound works on what the head bound left, so a long text gives the end of its opening
  // part and not its real ending. Swapping the two calls would publish a different piece.
  auto head = quillmere::bound_head(text);
  auto tail = quillmere::bound_tail(head.text);
  return {std::move(tail.text), head.truncated || tail.truncated};
}

void serialize_origin_field(base::Json& payload, InstructionOrigin origin) {
  payload["origin"] = instruction_origin_word(origin);
}

void serialize_cost_usd_field(base::Json& payload, std::optional<double> cost_usd) {
  // JSON has no form for NaN or infinity, so such a cost becomes null instead of reaching the
  // writer as a number.
  if (cost_usd && std::isfinite(*cost_usd)) {
    payload["cost_usd"] = *cost_usd;
  } else {
    payload["cost_usd"] = nullptr;
  }
}

void serialize_exit_code_field(base::Json& payload, std::optional<std::int32_t> exit_code) {
  payload["exit_code"] = exit_code ? base::Json(*exit_code) : base::Json(nullptr);
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point instant) {
  const auto since = instant.time_since_epoch();
  // A negative count cast to unsigned would turn into a huge time, so instants before the epoch
  // become 0.
  if (since.count() < 0) return 0;
  // The cast drops the part below a millisecond: 1,999,999 ns gives 1 ms.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

std::string format_timestamp_at(std::uint64_t unix_ms) {
  return base::format_rfc3339_millis_u128(unix_ms);
}

std::string format_timestamp() {
  return format_timestamp_at(unix_time_ms(std::chrono::system_clock::now()));
}

}  // namespace tessaloom
