#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base::testing {

// A fresh directory under TMPDIR (else /tmp), in canonical form, removed with everything in it
// when dropped. Every layer's tests keep their files, stores and homes in one, so that the user's
// real directories are never touched. A directory that cannot be made fails the running test and
// leaves `path()` empty.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessaloom-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's bytes, or "" when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

// Replaces the file's bytes, creating its missing parent directories first.
void write_file_text(const std::filesystem::path& path, std::string_view text);

}  // namespace base::testing
