// Where each member works: its directory resolved from the run's, and the check that every one of
// them can be worked in before the run starts.
#include "app/member_config/member_worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fs/absolute_dir.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/quote.hpp"

namespace tessaloom {
namespace {

// Why a directory cannot be worked in: a member's commands start in it and its agent reads and
// runs there, so it must exist, be a directory and be searchable. Nothing when it can.
std::optional<std::string> unusable_dir_cause(const std::filesystem::path& dir) {
  if (auto clean = base::check_path_has_no_nul(dir); !clean) return clean.error().text;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return base::os_error_text(ENOTDIR);
  if (::faccessat(AT_FDCWD, dir.c_str(), X_OK, AT_EACCESS) != 0) return base::os_error_text(errno);
  return std::nullopt;
}

AppResult<void> check_worktree(std::string_view who, const std::filesystem::path& given,
                               const std::filesystem::path& used) {
  const auto cause = unusable_dir_cause(used);
  if (!cause) return {};
  return std::unexpected(config_error(
      fmt::format("{}: working directory {} (resolved {}) cannot be used: {}", who,
                  base::quote_debug_text(base::path_text(given)),
                  base::quote_debug_text(base::path_text(base::absolute_dir(used))), *cause)));
}

}  // namespace

std::filesystem::path resolve_worktree(const std::optional<std::filesystem::path>& dir,
                                       const std::string& run_dir) {
  if (!dir) return std::filesystem::path(run_dir);
  return base::absolute_dir(std::filesystem::path(run_dir) / *dir);
}

AppResult<void> check_worktrees(const GraphConfig& graph, const std::string& run_dir) {
  // A member without `dir` works in the run's directory itself, and one with a relative `dir`
  // below it: a run's directory that cannot be used is reported once, as the cause of them all.
  if (auto checked = check_worktree("`--dir`", run_dir, run_dir); !checked) return checked;
  for (const auto& [name, member] : graph.members) {
    const auto& dir = member_dir(member);
    if (!dir) continue;
    auto checked = check_worktree(fmt::format("member {}", base::quote_debug_text(name)), *dir,
                                  resolve_worktree(dir, run_dir));
    if (!checked) return checked;
  }
  return {};
}

}  // namespace tessaloom
