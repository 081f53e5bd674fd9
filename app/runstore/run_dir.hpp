#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/runstore/run_id.hpp"
#include "base/fs/file_lock.hpp"

namespace tessaloom {

// A run directory claimed by this process: its owner.lock held under an exclusive lock until the
// claim is dropped. The directory itself is never removed by the run.
struct RunDirClaim {
  std::filesystem::path run_dir;
  base::FileLock lock;
};

// Creates `runs_dir/<run id>` (0700, and the run store 0700 when it is missing, its missing
// parents as the umask allows) and claims it (claim_owner_at): its owner.lock appears locked and
// holding the owner line "<pid> <start time>\n", so no sweep can take the directory for one whose
// owner is gone while the run starts. `paused` is claim_owner_at's.
AppResult<RunDirClaim> claim_run_dir(const std::filesystem::path& runs_dir, const RunId& run_id,
                                     const std::function<void()>& paused = {});

// Creates `run_dir/signals`.
AppResult<void> create_signals_dir(const std::filesystem::path& run_dir);

// Creates `run_dir/members/<member>` and gives its path.
AppResult<std::filesystem::path> create_member_dir(const std::filesystem::path& run_dir,
                                                   std::string_view member);

}  // namespace tessaloom
