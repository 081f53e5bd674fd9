// What a conversation returns: its outcome when it ran to its end, or its failure with what it
// had gathered so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "judge/error/engine_error.hpp"
#include "judge/provider_base/provider.hpp"

namespace vantorel {

// One side's timing over its turn records: sums present only when every record reports them.
struct SideTiming {
  std::optional<std::uint64_t> model_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<bridlewick::Usage> usage;
  std::vector<std::string> session_ids;  // distinct, first seen first

  bool operator==(const SideTiming&) const = default;
};

// One turn record that had a session id and a start time.
struct TurnTiming {
  std::string session_id;
  std::string started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> history_id;
  std::optional<std::string> judge;
  TurnSide side = TurnSide::worker;
  std::uint32_t turn_index = 0;  // 1-based within its side

  bool operator==(const TurnTiming&) const = default;
};

// The harness attribution of one turn record that had candidates.
struct TurnAttributionEntry {
  TurnRecord record;
  std::uint32_t turn_index = 0;

  bool operator==(const TurnAttributionEntry&) const = default;
};

// Where the conversation's time went, from the provider's turn records.
struct ConversationTiming {
  SideTiming worker;
  SideTiming judge;
  std::uint64_t wall_ms = 0;
  std::uint64_t orchestration_ms = 0;
  std::vector<TurnTiming> turns;
  std::vector<TurnAttributionEntry> attribution;

  bool operator==(const ConversationTiming&) const = default;
};

// The judge decisions one supervisor turn recorded.
struct JudgeDecisionTurn {
  std::uint64_t turn = 0;
  std::vector<JudgeDecisionRecord> decisions;

  bool operator==(const JudgeDecisionTurn&) const = default;
};

// A verdict on the completion criterion or on one eval.
struct EvalVerdict {
  Verdict verdict;
  std::string criterion;
  bool numeric = false;

  bool operator==(const EvalVerdict&) const = default;
};

// One eval's result: `passed` for a boolean eval (false for a number), `score` for a numeric
// one (the scale's min for a boolean).
struct EvalSummary {
  std::string criterion;
  std::string reason;
  bool numeric = false;
  bool passed = false;
  double score = 0;

  bool operator==(const EvalSummary&) const = default;
};

// The completion criterion judged after the loop, and whether its verdict was true.
struct CompletionCriterion {
  std::string text;
  bool passed = false;

  bool operator==(const CompletionCriterion&) const = default;
};

inline constexpr std::uint32_t kOutcomeSchemaVersion = 14;

// What the worker-supervisor loop recorded: the part of an outcome the loop itself writes, so
// that the loop's result is handed to the outcome whole.
struct ConversationRecord {
  std::optional<bridlewick::Usage> usage;
  std::optional<ConversationTiming> timing;
  std::vector<TranscriptMessage> transcript;
  std::vector<ProcessRecord> processes;
  std::vector<JudgeDecisionTurn> judge_decisions;
  std::optional<std::string> completion_reason;
  std::optional<std::string> settled_reason;
  bool stopped_early = false;

  bool operator==(const ConversationRecord&) const = default;
};

// A conversation that ran to its end: the loop's record, then what the judging added.
struct ConversationOutcome : ConversationRecord {
  std::optional<TurnAddress> control;
  std::optional<std::string> control_unavailable;
  std::optional<TurnAddress> supervisor_control;
  std::optional<std::string> supervisor_control_unavailable;
  std::vector<EvalVerdict> verdicts;
  std::optional<std::string> assessment;
  std::uint32_t schema_version = kOutcomeSchemaVersion;
  std::vector<EvalSummary> evals;
  std::optional<CompletionCriterion> completion_criterion;
  std::uint32_t max_turns = 0;
  bool satisfied = false;
  bool turn_limit_reached = false;

  bool operator==(const ConversationOutcome&) const = default;
};

// A conversation that failed, with the timing, children and judge decisions gathered so far
// (none before the loop started).
struct ConversationFailure {
  std::optional<ConversationTiming> timing;
  std::vector<ProcessRecord> processes;
  std::vector<JudgeDecisionTurn> judge_decisions;
  EngineError error;
  // Present when the error is a failed worker turn's (the loop ended on it), with the records
  // that turn left: the harness's own account of it, possibly none. Absent when the error is a
  // judge's (a decision, a verdict, the assessment): the worker's records then say nothing of it.
  std::optional<std::vector<TurnRecord>> failed_worker_turn;
  // Set when the loop had ended and the judging after it failed: where the worker's last turn
  // stands then, as an outcome would say (an address, or why there is none, or neither), so a
  // host that ends the member on this failure can still publish it.
  bool loop_ended = false;
  std::optional<TurnAddress> control;
  std::optional<std::string> control_unavailable;
  // What the conversation had said and the worker spent by then, so a host that ends the member
  // on this failure still keeps the turns it paid for.
  std::vector<TranscriptMessage> transcript;
  std::optional<bridlewick::Usage> usage;

  bool operator==(const ConversationFailure&) const = default;
};

}  // namespace vantorel
