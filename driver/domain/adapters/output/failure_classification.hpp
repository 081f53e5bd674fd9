#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {

// Which harness's wording the classifiers read: claude-code and codex have rules of their own,
// and copilot ends its standard error with a stats footer that is never a failure's words.
enum class FailureDialect { Other = 0, ClaudeCode = 1, Codex = 2, Copilot = 3 };

FailureDialect failure_dialect_of(std::string_view harness_id);

// Why one failed turn failed: the kind, the stream that showed it ("stdout" or "stderr") and,
// for an input that was too large, the harness's JSON error object when it printed one.
struct FailureSignal {
  FailureKind kind;
  std::string source;
  std::optional<std::string> detail;

  bool operator==(const FailureSignal&) const = default;
};

// A line that says it is an error: `is_error` true, `terminal_reason` "api_error", or a numeric
// `api_error_status`. Its words are a failure's, never an answer.
bool is_error_line(const base::Json& line);

// The keyword table over the lower-cased text: a posture the tool cannot keep (goose stopped at
// a call it would ask about), model not found, rate limit, quota, auth.
std::optional<FailureKind> classify_failure_keywords(std::string_view text);

// claude-code's login prompt, when no billed usage shows the turn got through.
std::optional<FailureKind> detect_login_required(FailureDialect dialect, std::string_view text,
                                                 bool no_billed_usage);

// claude-code's usage-limit texts ("hit your limit", "usage limit reached", ...).
std::optional<FailureKind> detect_usage_limit(FailureDialect dialect, std::string_view text,
                                              bool no_billed_usage);

// Whether one output line shows tokens or cost billed above zero.
bool shows_billed_usage(const base::Json& line);
// Whether any value of a captured output does (an array document's messages read as lines).
bool output_shows_billed_usage(std::string_view stdout_text);

// Whether a turn's final text is only the tool's own report of a failed call to the model service
// (Claude Code's result text "API Error: ..."), which the tool gives as its answer: no answer of
// the agent, so no work done.
bool is_service_error_text(FailureDialect dialect, std::string_view text);

// A CLI's usage or help text in one stream, printed when it refused its command line: a line
// "Usage:" with a synopsis ("Usage: qwen [options] [command]"), or help sections ("Options:",
// "Positionals:", ... alone on a line) without one in a stream that opens as help (with a bare
// synopsis, "opencode run [message..]", or a section header), which are then the whole stream.
// `before` is what the stream said before that text; `first_line` its first non-blank line,
// trimmed: the tool's own error ("Unknown arguments: ..."), none when the help text is all there
// is.
struct UsageText {
  std::string_view before;
  std::optional<std::string> first_line;
};
std::optional<UsageText> find_usage_text(std::string_view stream);

// What copilot's standard error said before its stats footer ("Changes    +0 -0",
// "Duration   4s", "Tokens     ↑ 12 • ↓ 7", "Resume     copilot --resume=<id>"): the footer's
// figures are counts of lines and tokens, never a status code. The whole stream when it does
// not end in such a footer.
std::string_view before_stats_footer(std::string_view stderr_text);

// The words of one stream that say why a turn failed, bounded: the paragraph (lines between blank
// lines) that by itself names `kind` by the text rules, else the first that calls itself an
// error or a failure, else the last. A usage or help text, and in the copilot dialect its
// footer, are never quoted. None for a stream without words.
std::optional<std::string> failure_words_of_stream(FailureDialect dialect, std::string_view stream,
                                                   std::optional<FailureKind> kind);

// Both streams read as plain text; for a turn that exited nonzero and stayed unplaced. A usage or
// help text in a stream is never read: only what came before it. Whether
// no stdout line showed billed usage is read from the text unless the caller already knows.
std::optional<FailureSignal> classify_failure_from_text(
    FailureDialect dialect, std::string_view stdout_text, std::string_view stderr_text,
    std::optional<bool> no_billed_usage = std::nullopt);

// The signal one stdout line gives by the JSON rules, or none.
std::optional<FailureSignal> failure_signal_of_line(FailureDialect dialect, const base::Json& line);

// The JSON lines of standard output (the messages of one array document), the last deciding
// line winning.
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

// How the line that ended a turn ended it: a `result` line (Claude Code, Qwen Code, cursor), or
// codex's `turn.completed` or `turn.failed`. It `failed` when it is an error line or
// `turn.failed`; then `sentence` is what it says of the failure (trimmed, none when it says
// nothing) and `subtype` the ending it names (its `subtype`, else its `type`).
struct TurnEnding {
  bool failed = false;
  std::optional<std::string> sentence;
  std::optional<std::string> subtype;
  // claude's word that it ended the turn as interrupted (a `terminal_reason` of
  // `aborted_streaming`, `aborted_tools`): what its interrupt request and SIGINT both make it do.
  bool aborted = false;

  bool operator==(const TurnEnding&) const = default;
};

// The ending one line gives, or none for a line that ends no turn.
std::optional<TurnEnding> turn_ending_of_line(const base::Json& line);

// The ending of the output's last line that ended a turn (the messages of one array document
// read as lines); none when no line did.
std::optional<TurnEnding> read_turn_ending(std::string_view stdout_text);

// A failure a tool reports as the whole of its text output, as goose did ("Ran into this error:
// Rate limit exceeded ...", exit 0): after the banner goose opens with unless it is quiet, the
// output is `prefix`, the failure's words, and nothing else but goose's closing advice ("Please
// retry if you think this is a transient or recoverable error."); without that advice the words
// are one line. The result is the words, trimmed (empty when there are none). An answer that
// quotes such a line among words of its own is an answer, and gives none.
std::optional<std::string> whole_output_failure(std::string_view prefix,
                                                std::string_view stdout_text);

}  // namespace bridlewick
