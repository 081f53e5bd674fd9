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

// Whether the record is that of a run refused before its first member started: it ended with the
// status of a refused configuration (2), which a run that started never records (0 or 1 from its
// members, 128 plus a signal's number).
bool run_refused(const Record& record);

// Whether the record is that of a run past its set-up, whose members' configuration is written:
// its second writing, which lists the documents the run read (its graph among them). Until then
// the run can still be refused.
bool run_set_up(const Record& record);

// Where a recorded run stands, as the verbs show it: its exit code in decimal (with its sign)
// once it has one, else "abandoned" or "running".
std::string run_status(const Record& record, const std::filesystem::path& run_dir);

}  // namespace tessaloom
