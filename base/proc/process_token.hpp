#pragma once

// A token a process hands down to what it starts: a descriptor on an inode of its own, which every
// descendant that keeps its inherited descriptors holds, however it cleared its environment or
// left its process group, and by which they are found again.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/os_error.hpp"
#include "base/fs/unique_fd.hpp"

namespace base {

// Which inode a descriptor is open on: its device and inode number as stat gives them. While a
// descriptor stays open on it, no other file takes the same pair.
struct InodeId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend auto operator<=>(const InodeId&, const InodeId&) = default;
};

// The inode an open descriptor refers to; nothing when it cannot be asked.
std::optional<InodeId> inode_of(int fd);

// A token: the descriptor (close-on-exec, so that only a child told to keep it inherits it) and
// its inode.
struct ProcessToken {
  UniqueFd fd;
  InodeId id;
};

// The prefix every token's descriptor shows as its link text in /proc/<pid>/fd: processes are
// looked at for it before their descriptors are compared by inode.
inline constexpr std::string_view kTokenLinkPrefix = "/memfd:bridlewick-turn";

// A new token: an anonymous memory file of no size named "bridlewick-turn" and, when it fits,
// ":" and `label`, so that a reader of /proc sees whose it is. Refused with the system's error
// where the kernel has no memory files.
FsResult<ProcessToken> make_process_token(std::string_view label);

// A pre-exec step's part for a token: clears close-on-exec on the descriptor in the child, so the
// started program inherits it. Async-signal-safe; returns 0 or the errno value.
int keep_across_exec(int fd);

}  // namespace base
