#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "judge/config/judge_config.hpp"
#include "judge/note/note.hpp"

namespace vantorel {

// The value of a verdict: a boolean, or a number for a numeric criterion.
using JudgeValue = std::variant<bool, double>;

// What a judge is asked: a criterion, its kind, and for a numeric one its optional (min, max).
struct JudgeQuery {
  std::string criterion;
  JudgeKind kind = JudgeKind::boolean;
  std::optional<std::pair<double, double>> scale;

  bool operator==(const JudgeQuery&) const = default;
};

// The cause of a lost turn that did its work on a named session the driver could not keep.
inline constexpr std::string_view kSessionNotKeptCause = "session_not_kept";

// A worker turn that failed, as the supervisor is told of it: the failure kind's word and the
// harness that ran it, when known.
struct LostTurn {
  std::string cause;
  std::optional<std::string> harness;

  bool operator==(const LostTurn&) const = default;
};

// A note the engine handed over between turns, with the party it was handed to.
struct DeliveredNote {
  std::string text;
  std::optional<std::string> criterion;
  NoteAddressee addressee = NoteAddressee::worker;
  NoteAddressee delivered_to = NoteAddressee::worker;

  bool operator==(const DeliveredNote&) const = default;
};

// The request of one supervisor call. `criterion` is the completion criterion as
// `render_criteria_section` gives it.
struct SupervisorQuery {
  std::optional<LostTurn> lost;
  std::string task;
  std::string persona;
  std::optional<std::string> worktree;
  std::string history_name;
  std::vector<DeliveredNote> notes;
  std::optional<std::string> criterion;
  std::uint32_t turn = 0;

  bool operator==(const SupervisorQuery&) const = default;
};

// The acceptance criteria the notes of a run added, in delivery order, and the configured
// completion criterion they join.
struct NoteCriteria {
  std::vector<std::string> criteria;
  std::optional<std::string> done_when;

  bool operator==(const NoteCriteria&) const = default;
};

}  // namespace vantorel
