// The text of operating-system errors and the checks every path passes before a system call.
#include "base/fs/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/text/utf8.hpp"

namespace base {

std::string os_error_text(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* description = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, err);
}

FsResult<void> check_path_has_no_nul(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(FsError::own(kNulInPathText));
  }
  return {};
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace base
