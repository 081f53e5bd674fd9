// Descriptor-relative walks over a directory tree, for trees in shared places (the temporary
// directory, a run store) where a path walk could be steered through a planted symbolic link.
#include "base/fs/tree_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/fs/unique_fd.hpp"
#include "base/num/saturating.hpp"

namespace base {
namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_entry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// A listing of an open directory through its own duplicate, so the caller's descriptor and its
// position stay untouched.
UniqueDir list_dir_at(int dir_fd) {
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return UniqueDir();
  ::lseek(dup, 0, SEEK_SET);
  DIR* listing = ::fdopendir(dup);
  if (listing == nullptr) ::close(dup);
  return UniqueDir(listing);
}

}  // namespace

std::uint64_t tree_size_at(int dir_fd) {
  std::uint64_t total = 0;
  // An explicit stack of open directories: no recursion, however deep the tree.
  std::vector<UniqueFd> stack;
  const int first = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return 0;
  stack.emplace_back(first);
  while (!stack.empty()) {
    UniqueFd dir = std::move(stack.back());
    stack.pop_back();
    UniqueDir listing = list_dir_at(dir.get());
    if (!listing) continue;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;  // the end, or a read error that ends this listing
      if (is_dot_entry(entry->d_name)) continue;
      struct stat st {};
      if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        const int sub = ::openat(dir.get(), entry->d_name, kOpenDirFlags);
        if (sub >= 0) stack.emplace_back(sub);
      } else {
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }
  return total;
}

FsResult<void> remove_contents_at(int dir_fd) {
  UniqueDir listing = list_dir_at(dir_fd);
  if (!listing) return std::unexpected(FsError::from_errno(errno));
  // Names first, removal after: removing entries while the stream reads on may skip some.
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(FsError::from_errno(errno));
      break;
    }
    if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
  listing.reset();
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(FsError::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const int raw = ::openat(dir_fd, name.c_str(), kOpenDirFlags);
      if (raw < 0) return std::unexpected(FsError::from_errno(errno));
      UniqueFd sub(raw);
      if (auto emptied = remove_contents_at(sub.get()); !emptied) return emptied;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(FsError::from_errno(errno));
      }
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(FsError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace base
