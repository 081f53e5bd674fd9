#pragma once

// The stop flags of the members whose engines run in this process, so that a stop this process
// takes itself (Ctrl-C or SIGTERM to `run`) reaches every running turn through its driver's own
// stop at once, as a stop file reaches it at the driver's next look.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessaloom {

// A member's stop flag listed under its member directory for as long as this lives; or, for
// what waits on a run rather than runs in it (its scheduler's clocks), what raises its stop,
// listed under the run directory. `raise` must not wait on anything that lists or unlists.
class MemberStopListing {
 public:
  MemberStopListing(const std::filesystem::path& member_dir,
                    std::shared_ptr<std::atomic<bool>> stop);
  MemberStopListing(const std::filesystem::path& dir, std::function<void()> raise);
  ~MemberStopListing();
  MemberStopListing(const MemberStopListing&) = delete;
  MemberStopListing& operator=(const MemberStopListing&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Raises the stop of everything listed whose directory is `dir` or lies below it (by whole path
// components, as marks are matched); gives how many were listed there.
std::size_t raise_member_stops(const std::filesystem::path& dir);

}  // namespace tessaloom
