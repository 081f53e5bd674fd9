#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/runstore/record.hpp"

namespace tessaloom {

// The status of a run whose record has no exit code yet while its owner still runs.
inline constexpr std::string_view kRunningStatus = "running";

// The status of a run whose owner ended before it recorded an exit code (killed, or lost its
// machine): nothing runs it any more, and nothing will finish its record.
inline constexpr std::string_view kAbandonedStatus = "abandoned";

// Whether the run ended without its final record: the record has no exit code and the run's
// owner has ended, as `run_owner_gone` judges it from `run_dir`'s owner.lock (free: ended; held:
// running, wherever the owner runs). Asking never disturbs a run; where the owner cannot be judged
// the run counts as running.
bool run_abandoned(const Record& record, const std::filesystem::path& run_dir);

// Where a recorded run stands, as the verbs show it: its exit code in decimal (with its sign)
// once it has one, else "abandoned" or "running".
std::string run_status(const Record& record, const std::filesystem::path& run_dir);

}  // namespace tessaloom
