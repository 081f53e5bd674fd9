// Finding the file a program name runs, the one way both a spawn and a check ahead of it search.
#include "base/proc/program_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

std::vector<std::string> program_candidates(std::string_view program,
                                            std::optional<std::string_view> path_list) {
  if (program.find('/') != std::string_view::npos) return {std::string(program)};
  std::string_view list = path_list.value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  for (;;) {
    const std::size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    out.push_back(dir.empty() ? std::string(program)
                              : std::string(dir) + "/" + std::string(program));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

FsResult<std::string> find_program(std::string_view program,
                                   std::optional<std::string_view> path_list) {
  if (program.empty() || program.find('\0') != std::string_view::npos) {
    return std::unexpected(FsError::from_errno(ENOENT));
  }
  bool denied = false;
  for (std::string& candidate : program_candidates(program, path_list)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    // An exec of a directory, or of a file without the execute bit for this user, is refused.
    if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    denied = true;
  }
  return std::unexpected(FsError::from_errno(denied ? EACCES : ENOENT));
}

}  // namespace base
