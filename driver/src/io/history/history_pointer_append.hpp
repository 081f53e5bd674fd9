#pragma once

#include <string>

#include "driver/domain/history/run_history.hpp"

namespace bridlewick {

// Gives a starting job its history id (a fresh version 7 UUID) and, when the run has a
// pointer file, appends the job's pointer line. Never fails: the first failure of the run
// warns once and ends pointer lines for the rest of the run.
std::string append_history_pointer(const RunHistory& history, const std::string& identity);

}  // namespace bridlewick
