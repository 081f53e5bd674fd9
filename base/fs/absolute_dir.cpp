// Naming a directory absolutely, in the clean form.
#include "base/fs/absolute_dir.hpp"

#include <system_error>

namespace base {

std::filesystem::path absolute_dir(const std::filesystem::path& dir) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(dir, error);
  if (error) return dir;
  // Rebuilt from its components: "." steps, doubled and trailing separators go.
  std::filesystem::path clean;
  for (const auto& part : absolute) {
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  return clean;
}

}  // namespace base
