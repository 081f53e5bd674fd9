#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace bridlewick::testing {

// A fresh directory under TMPDIR (else /tmp), in canonical form, removed with everything in it
// when dropped. Tests keep their stores, homes and project trees in one, so that the user's
// real directories are never touched.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "bridlewick-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The file's bytes, or "" when it cannot be read.
std::string read_file_text(const std::filesystem::path& path);

// Replaces the file's bytes, creating its missing parent directories.
void write_file_text(const std::filesystem::path& path, std::string_view text);

}  // namespace bridlewick::testing
