#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/app_error.hpp"
#include "app/run/run_id.hpp"
#include "app/run/signals.hpp"

namespace tessaloom {

// Asks the run (no member) or one member to stop by writing its stop file; with `kill`, then
// signals the processes marked with the run directory or the member's directory
// (`members/<member>`) and gives how many accepted SIGTERM. 0 without `kill`. Refusals:
// "cannot create {}: {}" (signals directory), "cannot signal run {}: {}" (debug form of the id).
AppResult<std::uint64_t> cancel_run(const std::filesystem::path& run_dir, const RunId& run_id,
                                    const std::optional<std::string>& member, bool kill);

// Loads the run's record, checks the member against it and writes "{member}.trigger" or
// "{member}.reset" holding that word. Refusals: those of loading and of the member check
// unchanged, "cannot create {}: {}", "cannot write {}: {}".
AppResult<void> write_schedule_signal(const std::filesystem::path& runs_dir, const RunId& run_id,
                                      std::string_view member, ScheduleSignal kind);

}  // namespace tessaloom
