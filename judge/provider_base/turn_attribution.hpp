#pragma once

// What a provider keeps of every turn it read back: which harness candidates the driver tried and
// how each ended, which one ran, the turn's usage and timing, its history identifiers and, for a
// judge-side turn, the posture it ran under.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/turn/usage.hpp"

namespace vantorel {

// The posture a judge-side turn ran under: the permission mode word, the label of the layer that
// set it ("default" when none did) and the labels of every folded configuration layer.
struct PostureRecord {
  std::string mode;
  std::string source;
  std::vector<std::string> config_files;

  bool operator==(const PostureRecord&) const = default;
};

// A candidate the fallback chain passed over, with its reason's kebab-case word.
struct FellThroughEntry {
  std::string harness;
  std::string reason;

  bool operator==(const FellThroughEntry&) const = default;
};

// One result of the report. `ran` is true only for the result that played the turn.
struct CandidateAttribution {
  std::string harness;
  std::string harness_id;
  std::optional<std::string> variant;
  std::optional<std::string> model;
  std::string status;
  bool available = false;
  bool ran = false;
  std::optional<std::string> failure_kind;
  std::optional<std::string> failure_kind_source;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;  // absent when the driver's count passes 64 bits
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::optional<std::string> history_id;  // read back from the run's history file
  std::optional<bridlewick::Usage> usage;

  bool operator==(const CandidateAttribution&) const = default;
};

// One read report (or one llmlint run, which fills only `tool_ms` and `judge_side`).
struct TurnAttribution {
  std::optional<std::uint64_t> model_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<bridlewick::Usage> usage;
  std::vector<FellThroughEntry> fell_through;
  std::vector<CandidateAttribution> candidates;
  std::optional<std::string> session_id;
  // Whether the named session the turn ran on now holds it, as the driver's report says; none
  // when the turn ran on no named session. Only a kept session is continued by the next turn.
  std::optional<bool> session_kept;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> history_id;
  std::optional<std::string> ran;
  std::optional<std::string> history_file;
  std::optional<PostureRecord> posture;
  bool judge_side = false;
  // The texts an operator redirected the turn to while it ran, in order. Kept whatever became of
  // the turn, so that a redirect whose turn then failed is still told; the reply of a turn that
  // was taken carries the same texts.
  std::vector<std::string> redirections;
  // An operator's interrupt without a redirection (a stop) was served while the turn ran.
  bool stopped_by_interrupt = false;

  bool operator==(const TurnAttribution&) const = default;
};

// A usage whose five numbers are all absent is no usage at all.
std::optional<bridlewick::Usage> usage_if_any(const bridlewick::Usage& usage);

}  // namespace vantorel
