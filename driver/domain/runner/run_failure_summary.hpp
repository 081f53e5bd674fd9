#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driver/domain/runner/run_report.hpp"

namespace bridlewick {

// The one-line summary of a run that did not succeed, for standard error: which harnesses
// could not run, how many results failed, or where a fallback chain stopped and what the
// harness said there. `require_available` is the run's availability requirement.
std::string summarize_run_failure(const RunReport& report, bool require_available);

// What a failed result says of its failure: its error, else its standard error, else its
// standard output, trimmed of white space; empty when all are blank. A view into the result.
std::string_view result_failure_text(const RunResult& result);

// The end of a captured stream on one line: the label, "…" when earlier lines were left out,
// then the last non-blank lines (trimmed, never cut) that fit in 400 characters with the
// label; none when the text has no non-blank line.
std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label);

}  // namespace bridlewick
