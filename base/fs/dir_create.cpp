// Directories created with exactly the mode asked for (the umask aside), and trees removed.
#include "base/fs/dir_create.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/error/try.hpp"

namespace base {

FsResult<bool> create_dir_with_mode(const std::filesystem::path& path, mode_t mode) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir applies the umask; the mode asked for is the mode wanted.
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(FsError::from_errno(errno));
    return true;
  }
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(FsError::from_errno(err));
}

FsResult<void> create_dirs_with_mode(const std::filesystem::path& path, mode_t mode) {
  BASE_TRY_VOID(check_path_has_no_nul(path));
  std::filesystem::path partial;
  for (const auto& component : path) {
    partial /= component;
    if (component == "/" || component.empty()) continue;
    if (auto made = create_dir_with_mode(partial, mode); !made) {
      return std::unexpected(made.error());
    }
  }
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
