#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

// Which harness's wording the classifiers read: claude-code and codex have rules of their own.
enum class FailureDialect { Other = 0, ClaudeCode = 1, Codex = 2 };

FailureDialect failure_dialect_of(std::string_view harness_id);

// Why one failed turn failed: the kind, the stream that showed it ("stdout" or "stderr") and,
// for an input that was too large, the harness's JSON error object when it printed one.
struct FailureSignal {
  FailureKind kind;
  std::string source;
  std::optional<std::string> detail;

  bool operator==(const FailureSignal&) const = default;
};

// The keyword table over the lower-cased text: model not found, rate limit, quota, auth.
std::optional<FailureKind> classify_failure_keywords(std::string_view text);

// claude-code's login prompt, when no billed usage shows the turn got through.
std::optional<FailureKind> detect_login_required(FailureDialect dialect, std::string_view text,
                                                 bool no_billed_usage);

// claude-code's usage-limit texts ("hit your limit", "usage limit reached", ...).
std::optional<FailureKind> detect_usage_limit(FailureDialect dialect, std::string_view text,
                                              bool no_billed_usage);

// Whether one output line shows tokens or cost billed above zero.
bool shows_billed_usage(const base::Json& line);

// Whether a turn's final text is only the tool's own report of a failed call to the model service
// (Claude Code's result text "API Error: ..."), which the tool gives as its answer: no answer of
// the agent, so no work done.
bool is_service_error_text(FailureDialect dialect, std::string_view text);

// Both streams read as plain text; for a turn that exited nonzero and stayed unplaced. Whether
// no stdout line showed billed usage is read from the text unless the caller already knows.
std::optional<FailureSignal> classify_failure_from_text(
    FailureDialect dialect, std::string_view stdout_text, std::string_view stderr_text,
    std::optional<bool> no_billed_usage = std::nullopt);

// The signal one stdout line gives by the JSON rules, or none.
std::optional<FailureSignal> failure_signal_of_line(FailureDialect dialect, const base::Json& line);

// The JSON lines of standard output, the last deciding line winning.
std::optional<FailureSignal> classify_failure_from_json(FailureDialect dialect,
                                                        std::string_view stdout_text);

// What one stdout line says of a failure in the tool's own words, or none: an error line's
// result text, else the error it quotes or its message; codex's failed-turn error message; an
// error event's message.
std::optional<std::string> failure_sentence_of_line(FailureDialect dialect, const base::Json& line);

// The tool's own sentence about its failed turn: that of the last stdout line that gives one,
// trimmed; none when no line speaks of a failure.
std::optional<std::string> failure_sentence_from_json(FailureDialect dialect,
                                                      std::string_view stdout_text);

}  // namespace bridlewick
