// The outcome's report object, one small builder per nested record.
#include "judge/conversation/outcome_json.hpp"

#include <cmath>

#include "base/json/json.hpp"

namespace vantorel {
namespace {

using base::Json;

// Assigns the value as it stands, so it suits fields that need no conversion. Usage records,
// postures and floating-point costs are tested by their callers instead, because they go through a
// builder or `finite_or_null` first.
template <class T>
void put_if(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// JSON has no number for NaN or infinity. Such a value becomes null, which keeps the key in place
// and tells a reader that a value was there but could not be written.
Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json usage_value(const bridlewick::Usage& usage) {
  Json object = Json::object();
  put_if(object, "input_tokens", usage.input_tokens);
  put_if(object, "output_tokens", usage.output_tokens);
  put_if(object, "cache_read_tokens", usage.cache_read_tokens);
  put_if(object, "cache_write_tokens", usage.cache_write_tokens);
  // The cost has three outcomes: no key when none was reported, null when it is not finite, and
  // the number otherwise. The token counters above know only the first and the last.
  if (usage.cost_usd) object["cost_usd"] = finite_or_null(*usage.cost_usd);
  return object;
}

Json tool_events_value(const std::vector<ToolEvent>& events) {
  Json list = Json::array();
  for (const ToolEvent& event : events) {
    Json object = Json::object();
    object["kind"] = event.kind;
    put_if(object, "name", event.name);
    if (event.input) object["input"] = *event.input;
    put_if(object, "output", event.output);
    object["index"] = event.index;
    put_if(object, "tool_call_id", event.tool_call_id);
    list.push_back(std::move(object));
  }
  return list;
}

Json posture_value(const PostureRecord& posture) {
  return Json{
      {"mode", posture.mode}, {"source", posture.source}, {"config_files", posture.config_files}};
}

// A missing address becomes null instead of a dropped key, which is why `outcome_to_json` can
// assign the result without testing it.
Json address_value(const std::optional<TurnAddress>& address) {
  if (!address) return nullptr;
  return Json{
      {"session", address->session}, {"session_dir", address->session_dir}, {"cwd", address->cwd}};
}

// The report calls the worker side "agent". Both `telemetry_value` and `attribution_value` take
// the word from here, and `process_value` writes the same two words from its own flag, so a change
// to either word has to be made in both places.
const char* side_word(TurnSide side) {
  return side == TurnSide::judge ? "judge" : "agent";
}

// A side with nothing recorded comes out as an empty object, and `telemetry_value` still writes it
// under its key.
Json side_value(const SideTiming& side) {
  Json object = Json::object();
  put_if(object, "model_ms", side.model_ms);
  put_if(object, "tool_ms", side.tool_ms);
  put_if(object, "time_to_first_token_ms", side.time_to_first_token_ms);
  if (side.usage) object["usage"] = usage_value(*side.usage);
  if (!side.session_ids.empty()) object["session_ids"] = side.session_ids;
  return object;
}

// The harness names, `status`, `available` and `ran` are written for each candidate, so one that
// did not run still shows up with its status. The other fields appear only when they were
// recorded.
Json candidate_value(const CandidateAttribution& c) {
  Json object = Json::object();
  object["harness"] = c.harness;
  object["harness_id"] = c.harness_id;
  put_if(object, "variant", c.variant);
  put_if(object, "model", c.model);
  object["status"] = c.status;
  object["available"] = c.available;
  object["ran"] = c.ran;
  put_if(object, "failure_kind", c.failure_kind);
  put_if(object, "failure_kind_source", c.failure_kind_source);
  put_if(object, "exit_code", c.exit_code);
  put_if(object, "duration_ms", c.duration_ms);
  put_if(object, "error", c.error);
  put_if(object, "session_id", c.session_id);
  put_if(object, "history_id", c.history_id);
  if (c.usage) object["usage"] = usage_value(*c.usage);
  return object;
}

// Flattens three levels into one object: the turn index comes from the entry, the side and judge
// label from its record, and the rest from the record's attribution.
Json attribution_value(const TurnAttributionEntry& entry) {
  const TurnRecord& record = entry.record;
  const TurnAttribution& turn = record.attribution;
  Json object = Json::object();
  object["role"] = side_word(record.side);
  object["turn_index"] = entry.turn_index;
  put_if(object, "ran", turn.ran);
  // An empty `fell_through` list is left out, while `candidates` below is written even when it is
  // empty.
  if (!turn.fell_through.empty()) {
    Json list = Json::array();
    for (const FellThroughEntry& fell : turn.fell_through) {
      list.push_back(Json{{"harness", fell.harness}, {"reason", fell.reason}});
    }
    object["fell_through"] = std::move(list);
  }
  Json candidates = Json::array();
  for (const CandidateAttribution& candidate : turn.candidates) {
    candidates.push_back(candidate_value(candidate));
  }
  object["candidates"] = std::move(candidates);
  put_if(object, "history_file", turn.history_file);
  put_if(object, "judge", record.judge_label);
  if (turn.posture) object["posture"] = posture_value(*turn.posture);
  return object;
}

Json telemetry_value(const ConversationTiming& timing) {
  Json object = Json::object();
  object["wall_ms"] = timing.wall_ms;
  object["agent"] = side_value(timing.worker);
  object["judge"] = side_value(timing.judge);
  object["orchestration_ms"] = timing.orchestration_ms;
  Json sessions = Json::array();
  for (const TurnTiming& turn : timing.turns) {
    Json session = Json::object();
    session["session_id"] = turn.session_id;
    session["role"] = side_word(turn.side);
    session["turn_index"] = turn.turn_index;
    session["started_at"] = turn.started_at;
    // Unlike the other optional values here, a missing finish time is written as null, so a turn
    // without a recorded end can be told apart by the value of a key that is present in each
    // session.
    session["finished_at"] = turn.finished_at ? Json(*turn.finished_at) : Json(nullptr);
    put_if(session, "history_id", turn.history_id);
    put_if(session, "judge", turn.judge);
    sessions.push_back(std::move(session));
  }
  object["sessions"] = std::move(sessions);
  // `sessions` is written even when empty, but `attribution` only when it has entries, so a reader
  // must allow for the key being absent.
  if (!timing.attribution.empty()) {
    Json list = Json::array();
    for (const TurnAttributionEntry& entry : timing.attribution)
      list.push_back(attribution_value(entry));
    object["attribution"] = std::move(list);
  }
  return object;
}

// The report's names differ from the record's: `label` becomes `judge`, `text` becomes `reason`,
// and the turn state's `history_id` becomes `run_id`.
Json decision_value(const JudgeDecisionRecord& record) {
  Json object = Json::object();
  object["judge"] = record.label;
  object["kind"] = record.kind;
  object["decision"] = record.decision;
  object["reason"] = record.text;
  // The turn state is not nested: its fields join the decision's own object. A decision without a
  // turn state therefore looks the same as one whose state had nothing to report.
  if (record.turn_state) {
    const JudgeTurnState& state = *record.turn_state;
    if (!state.labels.empty()) object["labels"] = state.labels;
    put_if(object, "run_id", state.history_id);
    if (state.posture) object["posture"] = posture_value(*state.posture);
    if (!state.tool_events.empty()) object["events"] = tool_events_value(state.tool_events);
  }
  return object;
}

Json process_value(const ProcessRecord& process) {
  Json object = Json::object();
  // Two different notions of role meet here. The report's `role` is the side the process worked
  // for, while the record's own `role` text goes out as `op`.
  object["role"] = process.judge_side ? "judge" : "agent";
  object["op"] = process.role;
  object["program"] = process.program;
  object["pid"] = process.pid;
  put_if(object, "group", process.group_note);
  put_if(object, "judge", process.judge_label);
  return object;
}

// The JSON type of `value` follows what the verdict holds, while `kind` follows the separate
// `numeric` flag. The two are set independently, so a numeric criterion answered with a boolean is
// reported as kind "numeric" with a true or false value.
Json verdict_value(const EvalVerdict& verdict) {
  Json inner = Json::object();
  if (const bool* value = std::get_if<bool>(&verdict.verdict.value)) {
    inner["value"] = *value;
  } else {
    inner["value"] = finite_or_null(std::get<double>(verdict.verdict.value));
  }
  inner["reason"] = verdict.verdict.reason;
  if (verdict.verdict.usage) inner["usage"] = usage_value(*verdict.verdict.usage);
  return Json{{"criterion", verdict.criterion},
              {"kind", verdict.numeric ? "numeric" : "boolean"},
              {"verdict", std::move(inner)}};
}

}  // namespace

// Reads the outcome without changing it, so a host can build the report and go on using the
// outcome. Nested records are built first and moved into their parent, which avoids copying whole
// transcripts and event lists a second time.
Json outcome_to_json(const ConversationOutcome& outcome) {
  Json report = Json::object();
  report["schema_version"] = outcome.schema_version;
  Json messages = Json::array();
  for (const TranscriptMessage& message : outcome.transcript) {
    Json object{{"role", std::string(message_role_word(message.role))},
                {"content", message.content}};
    if (!message.events.empty()) object["events"] = tool_events_value(message.events);
    messages.push_back(std::move(object));
  }
  report["transcript"] = Json{{"messages", std::move(messages)}};
  if (!outcome.verdicts.empty()) {
    Json list = Json::array();
    for (const EvalVerdict& verdict : outcome.verdicts) list.push_back(verdict_value(verdict));
    report["verdicts"] = std::move(list);
  }
  put_if(report, "assessment", outcome.assessment);
  put_if(report, "completion_reason", outcome.completion_reason);
  put_if(report, "settled_reason", outcome.settled_reason);
  if (!outcome.judge_decisions.empty()) {
    Json turns = Json::array();
    // Decisions stay grouped by supervisor turn: each element carries the turn number and the list
    // of what the judges decided in it.
    for (const JudgeDecisionTurn& turn : outcome.judge_decisions) {
      Json decisions = Json::array();
      for (const JudgeDecisionRecord& record : turn.decisions)
        decisions.push_back(decision_value(record));
      turns.push_back(Json{{"turn", turn.turn}, {"decisions", std::move(decisions)}});
    }
    report["judge_decisions"] = std::move(turns);
  }
  if (outcome.usage) report["usage"] = usage_value(*outcome.usage);
  if (outcome.timing) report["telemetry"] = telemetry_value(*outcome.timing);
  if (!outcome.processes.empty()) {
    Json list = Json::array();
    for (const ProcessRecord& process : outcome.processes) list.push_back(process_value(process));
    report["processes"] = std::move(list);
  }
  report["control"] = address_value(outcome.control);
  put_if(report, "control_unavailable", outcome.control_unavailable);
  report["supervisor_control"] = address_value(outcome.supervisor_control);
  put_if(report, "supervisor_control_unavailable", outcome.supervisor_control_unavailable);
  report["stopped_early"] = outcome.stopped_early;
  return report;
}

}  // namespace vantorel
