// Where a recorded run stands: ended with its exit code, running while its owner lives, or
// abandoned by an owner that ended before its final record.
#include "app/runstore/run_status.hpp"

#include <fmt/format.h>

#include "app/program/app_error.hpp"
#include "app/scratch/scratch_owner.hpp"

namespace tessaloom {

bool run_abandoned(const Record& record, const std::filesystem::path& run_dir) {
  return !record.exit_code && run_owner_gone(run_dir);
}

bool run_refused(const Record& record) {
  return record.exit_code && *record.exit_code == AppError::config({}).exit_status();
}

bool run_set_up(const Record& record) {
  return !record.refs.empty();
}

std::string run_status(const Record& record, const std::filesystem::path& run_dir) {
  if (record.exit_code) return fmt::format("{}", *record.exit_code);
  return std::string(run_abandoned(record, run_dir) ? kAbandonedStatus : kRunningStatus);
}

}  // namespace tessaloom
