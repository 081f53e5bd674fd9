#pragma once

#include <filesystem>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "base/fs/file_lock.hpp"

namespace tessaloom {

// A scratch directory "tessaloom-<verb>-<pid>" under the temporary directory, held by this
// process through an exclusive advisory lock on its "owner.lock". Dropping the claim releases
// it: the lock is closed, then the directory and everything in it are removed unless `keep`.
struct ScratchClaim {
  std::filesystem::path path;
  base::FileLock lock;
  bool keep = false;

  ScratchClaim(std::filesystem::path path, base::FileLock lock)
      : path(std::move(path)), lock(std::move(lock)) {}
  ScratchClaim(ScratchClaim&& other) noexcept;
  ScratchClaim& operator=(ScratchClaim&& other) noexcept;
  ScratchClaim(const ScratchClaim&) = delete;
  ScratchClaim& operator=(const ScratchClaim&) = delete;
  ~ScratchClaim() { release(); }

  // Releases the claim now; later calls, and the destructor, do nothing.
  void release();

 private:
  bool released_ = false;
};

// Claims the scratch directory of `verb` for this process: creates it (private to the current
// user), opens and locks its owner.lock without waiting, and writes the owner identity
// "<pid> <start time>\n" into it.
AppResult<ScratchClaim> claim_scratch_dir(const EnvSnapshot& env, std::string_view verb);

// Releases a claim (the same as dropping it).
void release_scratch_claim(ScratchClaim claim);

}  // namespace tessaloom
