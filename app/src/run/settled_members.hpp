#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tessaloom {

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
