#pragma once

#include <functional>
#include <string>

namespace bridlewick {

// Where the history and session stores send their warnings: one line each, without its
// newline. Warnings never change a run's outcome.
using WarningSink = std::function<void(const std::string& line)>;

// Writes the line and its newline to standard error in one write.
void warn_to_stderr(const std::string& line);

}  // namespace bridlewick
