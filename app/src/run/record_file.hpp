#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/cli/app_error.hpp"
#include "app/run/record.hpp"

namespace tessaloom {

// `<run directory>/record.json`.
std::filesystem::path record_path(const std::filesystem::path& run_dir);

// Replaces `<run directory>/record.json` whole: the bytes go to a temporary file beside it that
// is then renamed over it, so a reader (or a crash) never meets a torn record. Refusals:
// "cannot render the run record: {}" and "cannot write {}: {}".
AppResult<void> write_run_record(const std::filesystem::path& run_dir, const Record& record);

// Reads `<run directory>/record.json`; gives the reason text when it cannot be read (the
// operating system's text, or the reading's own with its position).
std::expected<Record, std::string> read_run_record(const std::filesystem::path& run_dir);

}  // namespace tessaloom
