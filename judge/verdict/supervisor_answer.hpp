#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace vantorel {

// What a supervisor's answer decides: the work is complete (`Done`, with a non-empty reason),
// the worker gets its next instruction exactly as written (`Continue`), not complete but with no
// usable instruction (`NoInstruction`), or no decision could be read (`Unparseable`, with the
// error and the whole answer).
struct SupervisorDecision {
  struct Done {
    std::string reason;
    bool operator==(const Done&) const = default;
  };
  struct Continue {
    std::string message;
    std::string reason;
    bool operator==(const Continue&) const = default;
  };
  struct NoInstruction {
    std::string reason;
    bool operator==(const NoInstruction&) const = default;
  };
  struct Unparseable {
    std::string error;
    std::string answer;
    bool operator==(const Unparseable&) const = default;
  };

  std::variant<Done, Continue, NoInstruction, Unparseable> value;

  bool operator==(const SupervisorDecision&) const = default;
};

// Reads the JSON object between the answer's first "{" and last "}" as a decision; prose around
// it is ignored. Never fails: an unreadable answer is `Unparseable`.
SupervisorDecision parse_supervisor_answer(std::string_view answer);

// How many times a supervisor is asked again after its first answer.
inline constexpr int kSupervisorReasks = 2;

// The text appended directly to the same prompt when a supervisor is asked again after a
// `NoInstruction` or an `Unparseable` outcome; `redirected` when a correction had been
// delivered into that supervisor turn. Empty for the outcomes that are never asked again.
std::string_view supervisor_reask_text(const SupervisorDecision& decision, bool redirected);

// The warning line (with its line feed) written to standard error before re-ask `n` of
// `kSupervisorReasks` after an `Unparseable` outcome with `error`.
std::string supervisor_reask_warning(std::string_view error, bool redirected, int n);

}  // namespace vantorel
