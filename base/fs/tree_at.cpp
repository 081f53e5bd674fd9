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
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// A failure below the walk's top, with the entry's path below the top in front of its cause:
// the caller names the top, and only the walk knows where below it the failure lies. Names that
// are not UTF-8 go into the text as path_text writes them.
FsError failed_at(const std::string& path, FsError cause) {
  cause.text = fmt::format("{}: {}", path_text(path), cause.text);
  return cause;
}

// A depth-first walk below an open directory that holds a few descriptors however deep the tree:
// the directory it stands in and, after a step down, the one it stepped down from. It steps down
// by name, never through a link, and keeps the names still to be visited on each level.
//
// Back up it goes to the directory it kept, without a look inside the one it leaves, which may be
// readable but not searchable (listed, its entries out of reach, yet removable from above once
// empty). Only a directory it stepped down from (and so could search) is ever asked for its "..",
// when the one above was not kept; that has to be the very directory recorded on the way down,
// and the directory left has to stand under its name there still, so that a directory moved
// elsewhere meanwhile cannot lead the walk out of the tree.
class TreeWalk {
 public:
  static FsResult<TreeWalk> start(int dir_fd) {
    const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(FsError::from_errno(errno));
    TreeWalk walk{UniqueFd(dup)};
    BASE_TRY_VOID(walk.push_listed(walk.current_, ""));
    return walk;
  }

  int fd() const { return current_.get(); }
  bool at_top() const { return levels_.size() == 1; }

  // The path below the top of the current directory's entry `name`; of the current directory
  // itself for an empty `name`.
  std::string path_of(std::string_view name) const {
    std::string path;
    const auto append = [&path](std::string_view part) {
      if (!path.empty()) path += '/';
      path.append(part);
    };
    for (std::size_t i = 1; i < levels_.size(); ++i) append(levels_[i].name);
    if (!name.empty()) append(name);
    return path;
  }

  // The next entry of the current directory not handed out yet; none once all were.
  std::optional<std::string> next() {
    std::vector<std::string>& left = levels_.back().left;
    if (left.empty()) return std::nullopt;
    std::string name = std::move(left.back());
    left.pop_back();
    return name;
  }

  // Steps into the current directory's subdirectory `name`, which it lists; on failure the walk
  // stays where it was.
  FsResult<void> down(const std::string& name) {
    const int sub = ::openat(current_.get(), name.c_str(), kOpenDirFlags);
    if (sub < 0) return std::unexpected(failed_at(path_of(name), FsError::from_errno(errno)));
    UniqueFd below(sub);
    if (auto pushed = push_listed(below, name); !pushed) {
      return std::unexpected(failed_at(path_of(name), std::move(pushed.error())));
    }
    above_ = std::exchange(current_, std::move(below));
    return {};
  }

  // Steps back up from a subdirectory; gives the name the directory it left has there.
  FsResult<std::string> up() {
    const std::string& leaving = levels_.back().name;
    auto above = above_.valid() ? FsResult<UniqueFd>(std::move(above_)) : reopen_above();
    if (!above) return std::unexpected(failed_at(path_of(""), std::move(above.error())));
    struct stat st {};
    if (::fstatat(above->get(), leaving.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        DirId{st.st_dev, st.st_ino} != levels_.back().id) {
      return std::unexpected(failed_at(path_of(""), moved_out()));
    }
    std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    current_ = std::move(*above);
    return name;
  }

 private:
  struct Level {
    DirId id;
    std::string name;  // in the level above
    std::vector<std::string> left;
  };

  explicit TreeWalk(UniqueFd top) : current_(std::move(top)) {}

  static FsError moved_out() {
    return FsError::own("the directory was moved out of the tree during the walk");
  }

  // Records a directory as the walk's deepest level, with its entries to visit.
  FsResult<void> push_listed(const UniqueFd& dir, const std::string& name) {
    const DirId id = BASE_TRY(dir_id(dir.get()));
    levels_.push_back(Level{id, name, BASE_TRY(names_at(dir.get()))});
    return {};
  }

  // The directory above the current one, through its "..": the current one was stepped down
  // from, so it can be searched.
  FsResult<UniqueFd> reopen_above() const {
    const int parent = ::openat(current_.get(), "..", kOpenDirFlags);
    if (parent < 0) return std::unexpected(FsError::from_errno(errno));
    UniqueFd above(parent);
    if (BASE_TRY(dir_id(above.get())) != levels_[levels_.size() - 2].id) {
      return std::unexpected(moved_out());
    }
    return above;
  }

  UniqueFd current_;
  UniqueFd above_;  // the directory stepped down from, until the walk steps back up into it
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
      // Emptied: the directory goes too, by its name in the one above, which needs no search of
      // the emptied one.
      const std::string emptied = BASE_TRY(walk.up());
      if (::unlinkat(walk.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(failed_at(walk.path_of(emptied), FsError::from_errno(errno)));
      }
      continue;
    }
    // In a directory that can be read but not searched this fails for every entry: it cannot be
    // emptied without changing its mode, which is not the walk's to change.
    struct stat st {};
    if (::fstatat(walk.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(failed_at(walk.path_of(*name), FsError::from_errno(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      BASE_TRY_VOID(walk.down(*name));
    } else if (::unlinkat(walk.fd(), name->c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(failed_at(walk.path_of(*name), FsError::from_errno(errno)));
    }
  }
}

}  // namespace base
