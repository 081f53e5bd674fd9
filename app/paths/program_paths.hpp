#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

// The platform temporary directory: TMPDIR of the live process environment (even when empty),
// else "/tmp". Read live, not from the snapshot, so a TMPDIR that the snapshot left out (its
// value was not UTF-8) still counts.
std::filesystem::path platform_temp_dir();

// The run store: TESSALOOM_STATE_DIR as given; else ".local/state/tessaloom/runs" under HOME;
// else the same under the platform temporary directory.
std::filesystem::path resolve_runs_dir(const EnvSnapshot& env);

// The parent of scratch directories: TMPDIR of the snapshot, else the platform temporary
// directory.
std::filesystem::path resolve_temp_dir(const EnvSnapshot& env);

// The harness driver's executable: TESSALOOM_BRIDLEWICK_BIN as given, else the bare name
// "bridlewick", looked up on PATH when it is started.
std::string resolve_harness_program(const EnvSnapshot& env);

// The task of a run: the --task text, or the whole --task-file as UTF-8, exactly as given or
// read (not trimmed), or nothing when neither is given. Both at once is refused, and so is a
// task that is empty or only white space.
AppResult<std::optional<std::string>> read_task_text(
    const std::optional<std::string>& task, const std::optional<std::filesystem::path>& task_file);

}  // namespace tessaloom
