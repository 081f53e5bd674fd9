#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/runner/run_report.hpp"

namespace bridlewick {

// The one-line summary of a run that did not succeed, for standard error: which harnesses
// could not run, how many results failed, or where a fallback chain stopped and what the
// harness said there. `require_available` is the run's availability requirement;
// `chain_candidates` how many candidates a chain had to try (0 when not known): a chain of one,
// and a chain whose turn was stopped, are said without the chain's words.
std::string summarize_run_failure(const RunReport& report, bool require_available,
                                  std::size_t chain_candidates = 0);

// What a failed result says of its failure, on one line: the driver's own error sentence (only
// the tool's words when the error only frames them: "harness `ID` reported that its turn failed:
// <its words>"); else the tool's own sentence from its JSON output (cut after 400 characters);
// else the last lines of its standard error, else of its standard output (at most their last 400
// characters). The raw output is quoted only when nothing else was said. Empty when all are
// blank.
std::string result_failure_text(const RunResult& result);

// What a candidate that fell through said of its failure: the chain's own detail, else the
// failure text of its result; empty when neither says anything. A detail that only frames the
// tool's own sentence gives that sentence.
std::string fall_through_text(const RunReport& report, const FallThrough& entry);

// The tool's own sentence about its failed turn, read from its JSON output (the result text of
// its error line, the message of its failed turn or error event); none when it printed none.
std::optional<std::string> tool_failure_sentence(const RunResult& result);

// The error of a harness whose executable was not found: why (a clause naming the program), then
// that it was skipped and how to install it.
std::string not_installed_error(std::string_view why, std::string_view install_hint);

// The why of a `not_installed_error` text; the whole text when it is not one.
std::string_view not_installed_reason(std::string_view error);

// The end of a captured stream on one line: the label, "…" when earlier lines were left out,
// then the last non-blank lines (trimmed, never cut) that fit in 400 characters with the
// label; none when the text has no non-blank line.
std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label);

}  // namespace bridlewick
