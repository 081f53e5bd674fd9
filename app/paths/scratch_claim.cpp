// Scratch directories this program creates, each claimed by its owner so that a sweep can tell
// what is provably dead.
#include "app/paths/scratch_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/paths/program_paths.hpp"
#include "app/scratch/scratch_owner.hpp"
#include "base/error/try.hpp"
#include "base/fs/dir_create.hpp"
#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessaloom {

namespace {

AppError cannot_create(const std::filesystem::path& dir, std::string_view cause) {
  return AppError::config(fmt::format("cannot create scratch {}: {}", base::path_text(dir), cause));
}

// Creates the scratch directory private to this user, or accepts an existing one only when it
// is a real directory (not a symbolic link) that this user owns; the temporary directory is
// shared, so anything else there may be another user's trap. Returns the open directory.
AppResult<base::UniqueFd> make_private_dir(const std::filesystem::path& dir) {
  if (const auto parent = dir.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(cannot_create(dir, base::os_error_text(ec.value())));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(cannot_create(dir, base::os_error_text(errno)));
  }

  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return std::unexpected(
          cannot_create(dir, "something other than a directory is in its place"));
    }
    return std::unexpected(cannot_create(dir, base::os_error_text(errno)));
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(cannot_create(dir, base::os_error_text(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(cannot_create(dir, "the existing directory belongs to another user"));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(cannot_create(dir, base::os_error_text(errno)));
  }
  return fd;
}

}  // namespace

ScratchClaim::ScratchClaim(ScratchClaim&& other) noexcept
    : path(std::move(other.path)),
      lock(std::move(other.lock)),
      keep(other.keep),
      released_(std::exchange(other.released_, true)) {}

ScratchClaim& ScratchClaim::operator=(ScratchClaim&& other) noexcept {
  if (this != &other) {
    release();
    path = std::move(other.path);
    lock = std::move(other.lock);
    keep = other.keep;
    released_ = std::exchange(other.released_, true);
  }
  return *this;
}

void ScratchClaim::release() {
  if (std::exchange(released_, true)) return;
  lock.release();
  if (!keep) (void)base::remove_tree(path);
}

AppResult<ScratchClaim> claim_scratch_dir(const EnvSnapshot& env, std::string_view verb) {
  const pid_t own_pid = ::getpid();
  const auto pid = static_cast<uint64_t>(own_pid < 1 ? 0 : own_pid);
  const std::filesystem::path dir =
      resolve_temp_dir(env) / fmt::format("tessaloom-{}-{}", verb, pid);

  auto dir_fd = BASE_TRY(make_private_dir(dir));

  // Claimed relative to the checked directory and never through a symbolic link.
  auto lock = claim_owner_at(dir_fd.get());
  if (!lock) {
    if (lock.error().owned_elsewhere) {
      return std::unexpected(AppError::config(
          fmt::format("{} is already owned by a live process", base::path_text(dir))));
    }
    return std::unexpected(AppError::config(fmt::format(
        "cannot open {}: {}", base::path_text(dir / kOwnerLockName), lock.error().cause)));
  }
  return ScratchClaim(dir, std::move(*lock));
}

void release_scratch_claim(ScratchClaim claim) {
  claim.release();
}

}  // namespace tessaloom
