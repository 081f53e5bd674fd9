// The process-wide list of running members' stop flags, by member directory.
#include "app/run/member_stops.hpp"

#include <map>
#include <mutex>

#include "app/scratch/scratch_process.hpp"

namespace tessaloom {
namespace {

struct Listed {
  std::string dir_text;
  std::function<void()> raise;
};

struct Listing {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Listed> members;
};

// Never destroyed: an engine thread let go after a condemnation may drop its listing after
// main returned.
Listing& listing() {
  static auto* const list = new Listing();
  return *list;
}

}  // namespace

MemberStopListing::MemberStopListing(const std::filesystem::path& member_dir,
                                     std::shared_ptr<std::atomic<bool>> stop)
    : MemberStopListing(member_dir, [stop = std::move(stop)] { stop->store(true); }) {}

MemberStopListing::MemberStopListing(const std::filesystem::path& dir,
                                     std::function<void()> raise) {
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  id_ = ++list.next_id;
  list.members.emplace(id_, Listed{scratch_dir_text(dir), std::move(raise)});
}

MemberStopListing::~MemberStopListing() {
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  list.members.erase(id_);
}

std::size_t raise_member_stops(const std::filesystem::path& dir) {
  const std::string dir_text = scratch_dir_text(dir);
  Listing& list = listing();
  std::lock_guard lock(list.mutex);
  std::size_t raised = 0;
  for (const auto& [id, member] : list.members) {
    if (!scratch_mark_matches(member.dir_text, dir_text)) continue;
    member.raise();
    ++raised;
  }
  return raised;
}

}  // namespace tessaloom
