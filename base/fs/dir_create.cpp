// Directories created with the umask's default or, for private ones, exactly the mode asked for;
// and trees removed.
#include "base/fs/dir_create.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/error/try.hpp"

namespace base {

namespace {

// mkdir with `mode` before the umask: true when made, false when a directory was there already.
FsResult<bool> make_dir(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(FsError::from_errno(err));
}

// The path without a trailing separator, so that "a/b/" names b and its parent is a.
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

// Creates the missing directories above `path`, each with 0777 before the umask.
FsResult<void> create_parents(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& component : without_trailing_separator(path).parent_path()) {
    partial /= component;
    if (component == "/" || component.empty()) continue;
    BASE_TRY_VOID(make_dir(partial, 0777));
  }
  return {};
}

}  // namespace

FsResult<bool> create_dir_with_mode(const std::filesystem::path& path, mode_t mode) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  const bool made = BASE_TRY(make_dir(path, mode));
  // mkdir applies the umask; the mode asked for is the mode wanted.
  if (made && ::chmod(path.c_str(), mode) != 0) return std::unexpected(FsError::from_errno(errno));
  return made;
}

FsResult<void> create_dirs(const std::filesystem::path& path) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  BASE_TRY_VOID(create_parents(path));
  BASE_TRY_VOID(make_dir(path, 0777));
  return {};
}

FsResult<void> create_dirs_with_mode(const std::filesystem::path& path, mode_t mode) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  BASE_TRY_VOID(create_parents(path));
  BASE_TRY_VOID(create_dir_with_mode(path, mode));
  return {};
}

FsResult<void> remove_tree(const std::filesystem::path& path) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(FsError::from_errno(ec.value()));
  return {};
}

}  // namespace base
