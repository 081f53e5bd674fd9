#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "base/fs/os_error.hpp"

namespace base {

// A directory only this user can enter (mkdtemp, mode 0700) under TMPDIR (else /tmp), removed
// with its contents when dropped. Files handed to another program (a large prompt, a system
// prompt, a schema) are created in it exclusively: never through a link, never over an
// existing file, readable only by the owner, and named uniquely within the process so two
// users of one directory kind never share or delete each other's file.
class PrivateTempDir {
 public:
  // `prefix` starts the directory's name, e.g. "bridlewick-turn".
  static FsResult<PrivateTempDir> create(std::string_view prefix);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

  // Creates "<stem>-<n>" (n unique in this process) with O_CREAT|O_EXCL|O_NOFOLLOW, mode
  // 0600, holding `bytes`; a file that cannot be written whole is removed again.
  FsResult<std::filesystem::path> write_file(std::string_view stem, std::string_view bytes);

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace base
