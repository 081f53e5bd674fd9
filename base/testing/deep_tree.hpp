#pragma once

// A directory tree deeper than a path may name, and a low limit on open descriptors, for tests
// that a walk over a tree holds neither a descriptor nor a call per level.

#include <sys/resource.h>

#include <filesystem>

namespace base::testing {

// Makes `levels` nested directories below `top` (which must exist), each holding a one-byte file
// `f`, relative to descriptors, since their path outgrows what a path may hold. Fails the running
// test when a step fails.
void make_deep_tree(const std::filesystem::path& top, int levels);

// While alive, this process opens descriptors only below `limit` (its soft limit lowered, then
// put back), as a machine with a low default would have it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit before_{};
  bool lowered_ = false;
};

}  // namespace base::testing
