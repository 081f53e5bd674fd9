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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/try.hpp"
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

// The names in an open directory, without "." and "..". Names first, work after: changing the
// directory while its stream reads on may skip entries.
FsResult<std::vector<std::string>> names_at(int dir_fd) {
  UniqueDir listing = list_dir_at(dir_fd);
  if (!listing) return std::unexpected(FsError::from_errno(errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(FsError::from_errno(errno));
      return names;
    }
    if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
}

struct DirId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirId&) const = default;
};

FsResult<DirId> dir_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
  return DirId{st.st_dev, st.st_ino};
}

// A depth-first walk below an open directory that holds one descriptor at a time, however deep
// the tree: it steps down by name, never through a link, and back up through "..", which has to
// be the very directory it stepped down from, so that a directory moved elsewhere meanwhile
// cannot lead the walk out of the tree. It keeps the names still to be visited on each level.
class TreeWalk {
 public:
  static FsResult<TreeWalk> start(int dir_fd) {
    const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(FsError::from_errno(errno));
    TreeWalk walk{UniqueFd(dup)};
    BASE_TRY_VOID(walk.push(""));
    return walk;
  }

  int fd() const { return current_.get(); }
  bool at_top() const { return levels_.size() == 1; }

  // The next entry of the current directory not handed out yet; none once all were.
  std::optional<std::string> next() {
    std::vector<std::string>& left = levels_.back().left;
    if (left.empty()) return std::nullopt;
    std::string name = std::move(left.back());
    left.pop_back();
    return name;
  }

  // Steps into the current directory's subdirectory `name`; on failure the walk stays where it
  // was.
  FsResult<void> down(const std::string& name) {
    const int sub = ::openat(current_.get(), name.c_str(), kOpenDirFlags);
    if (sub < 0) return std::unexpected(FsError::from_errno(errno));
    UniqueFd above = std::exchange(current_, UniqueFd(sub));
    if (auto pushed = push(name); !pushed) {
      current_ = std::move(above);
      return pushed;
    }
    return {};
  }

  // Steps back up from a subdirectory; gives the name the directory it left had there.
  FsResult<std::string> up() {
    const int parent = ::openat(current_.get(), "..", kOpenDirFlags);
    if (parent < 0) return std::unexpected(FsError::from_errno(errno));
    UniqueFd above(parent);
    if (BASE_TRY(dir_id(above.get())) != levels_[levels_.size() - 2].id) {
      return std::unexpected(FsError::own("a directory was moved out of the tree during the walk"));
    }
    std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    current_ = std::move(above);
    return name;
  }

 private:
  struct Level {
    DirId id;
    std::string name;  // in the level above
    std::vector<std::string> left;
  };

  explicit TreeWalk(UniqueFd top) : current_(std::move(top)) {}

  FsResult<void> push(const std::string& name) {
    const DirId id = BASE_TRY(dir_id(current_.get()));
    levels_.push_back(Level{id, name, BASE_TRY(names_at(current_.get()))});
    return {};
  }

  UniqueFd current_;
  std::vector<Level> levels_;
};

}  // namespace

std::uint64_t tree_size_at(int dir_fd) {
  std::uint64_t total = 0;
  auto walk = TreeWalk::start(dir_fd);
  if (!walk) return 0;
  while (true) {
    const std::optional<std::string> name = walk->next();
    if (!name) {
      if (walk->at_top() || !walk->up()) return total;
      continue;
    }
    struct stat st {};
    if (::fstatat(walk->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)walk->down(*name);  // one that cannot be opened or read is passed over
    } else {
      total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
}

FsResult<void> remove_contents_at(int dir_fd) {
  TreeWalk walk = BASE_TRY(TreeWalk::start(dir_fd));
  while (true) {
    const std::optional<std::string> name = walk.next();
    if (!name) {
      if (walk.at_top()) return {};
      // Emptied: the directory goes too, by its name in the one above.
      const std::string emptied = BASE_TRY(walk.up());
      if (::unlinkat(walk.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(FsError::from_errno(errno));
      }
      continue;
    }
    struct stat st {};
    if (::fstatat(walk.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(FsError::from_errno(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      BASE_TRY_VOID(walk.down(*name));
    } else if (::unlinkat(walk.fd(), name->c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(FsError::from_errno(errno));
    }
  }
}

}  // namespace base
