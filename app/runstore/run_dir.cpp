// A run directory: claimed under an exclusive owner lock, with its signals and member
// directories.
#include "app/runstore/run_dir.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/scratch/scratch_owner.hpp"
#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {
namespace {

// A run's directory holds whole prompts, replies and tool output: it is its user's alone, made so
// at once rather than narrowed after. So is the run store when a claim makes it; a store that is
// there keeps its mode, and the directories above it follow the umask.
constexpr mode_t kPrivateDirMode = 0700;

AppError cannot_create_run_dir(const std::filesystem::path& run_dir, const base::FsError& error) {
  return AppError::config(
      fmt::format("cannot create scratch {}: {}", base::path_text(run_dir), error.text));
}

AppResult<void> create_dirs(const std::filesystem::path& dir, std::string_view what_prefix) {
  // 0777 before the umask: what a run makes inside its directory follows the user's own mask.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(AppError::config(fmt::format(
        "{} {}: {}", what_prefix, base::path_text(dir), base::os_error_text(error.value()))));
  }
  return {};
}

}  // namespace

AppResult<RunDirClaim> claim_run_dir(const std::filesystem::path& runs_dir, const RunId& run_id,
                                     const std::function<void()>& paused) {
  RunDirClaim claim;
  claim.run_dir = runs_dir / run_id.str();
  if (auto made = base::create_dirs_with_mode(runs_dir, kPrivateDirMode); !made) {
    return std::unexpected(cannot_create_run_dir(claim.run_dir, made.error()));
  }
  if (auto made = base::create_dir_with_mode(claim.run_dir, kPrivateDirMode); !made) {
    return std::unexpected(cannot_create_run_dir(claim.run_dir, made.error()));
  }
  const int raw = ::open(claim.run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    return std::unexpected(cannot_create_run_dir(claim.run_dir, base::FsError::from_errno(errno)));
  }
  const base::UniqueFd dir(raw);
  auto lock = claim_owner_at(dir.get(), paused);
  if (!lock) {
    if (lock.error().owned_elsewhere) {
      return std::unexpected(AppError::config(
          fmt::format("{} is already owned by a live process", base::path_text(claim.run_dir))));
    }
    return std::unexpected(AppError::config(
        fmt::format("cannot open {}: {}", base::path_text(claim.run_dir / kOwnerLockName),
                    lock.error().cause)));
  }
  claim.lock = std::move(*lock);
  return claim;
}

AppResult<void> create_signals_dir(const std::filesystem::path& run_dir) {
  return create_dirs(run_dir / "signals", "cannot create");
}

AppResult<std::filesystem::path> create_member_dir(const std::filesystem::path& run_dir,
                                                   std::string_view member) {
  auto dir = run_dir / "members" / std::string(member);
  BASE_TRY_VOID(create_dirs(dir, "cannot create"));
  return dir;
}

}  // namespace tessaloom
