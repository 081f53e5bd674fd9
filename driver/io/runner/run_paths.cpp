// The two path forms the run entry writes: report paths made absolute without touching the
// file system, and the canonical working directory of a controlled run.
#include "driver/io/runner/run_paths.hpp"

#include <fmt/format.h>

#include "base/fs/os_error.hpp"

namespace bridlewick {

std::string absolute_path_text(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return base::path_text(path);
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return base::path_text(path);
  return base::path_text(here / path);
}

DriverResult<std::filesystem::path> absolute_run_dir(
    const std::optional<std::filesystem::path>& cwd) {
  std::filesystem::path dir = cwd.value_or(".");
  if (!dir.native().starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (!ec) dir = here / dir;
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  if (!ec) dir = std::move(canonical);
  if (dir.native().starts_with('/')) return dir;
  const std::string text = base::path_text(dir);
  return std::unexpected(control_socket_open_error(
      text, base::FsError::own(fmt::format("`{}` is not an absolute path", text))));
}

}  // namespace bridlewick
