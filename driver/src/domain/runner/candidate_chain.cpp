/*
 * Joins candidate paths into one line of text; each listed path brings its own arrow, so an empty
 * list gives just the last path.
 */
#include "driver/domain/runner/candidate_chain.hpp"

#include "base/fs/os_error.hpp"

namespace bridlewick {

std::string describe_candidate_chain(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& last) {
  std::string out;
  for (const std::filesystem::path& path : paths) {
    out += base::path_text(path);
    out += " -> ";
  }
  out += base::path_text(last);
  return out;
}

}  // namespace bridlewick
