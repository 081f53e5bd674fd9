#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tessaloom {

struct GraphConfig;

// The members that still hold a run open. The thread whose release brings the count to zero
// writes the run's `signals/quiescent` file and calls the listener, so that the run's scheduler
// wakes at that moment rather than at its next deadline.
class QuiescenceLatch {
 public:
  QuiescenceLatch(std::size_t count, std::filesystem::path path);

  std::size_t count() const { return count_.load(); }
  const std::filesystem::path& path() const { return path_; }

  // One hold released; the release that takes the count from 1 to 0 writes the file.
  void release();

  // Called (on the releasing thread) when the count reaches zero; replaces an earlier listener.
  // A listener set after the count reached zero is not called: read `count()` after setting it.
  void on_quiet(std::function<void()> listener);

 private:
  void write_file() const;

  std::atomic<std::size_t> count_;
  std::filesystem::path path_;
  std::mutex mutex_;
  std::function<void()> listener_;
};

// A new shared latch over `run_dir/signals/quiescent`; a count of 0 writes the file at once.
std::shared_ptr<QuiescenceLatch> new_quiescence_latch(std::size_t count,
                                                      const std::filesystem::path& run_dir);

// Releases the hold of a member whose run, launched with a start wave, has ended: nothing for a
// background member and for a harness member with a schedule (its clock releases it at its end).
void release_after_launch(const GraphConfig& graph, QuiescenceLatch& latch,
                          std::string_view member);

// The names of the members whose run ended settled, shared by the coordinator and the clock
// threads. The mutex is held only to add one name or to copy the set.
class SettledMembers {
 public:
  void add(const std::string& member) {
    std::lock_guard lock(mutex_);
    names_.insert(member);
  }
  std::set<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;
};

}  // namespace tessaloom
