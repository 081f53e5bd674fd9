#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/os_error.hpp"

namespace base {

// The files an exec of `program` tries, in order: the program itself when it names a path (a
// relative one read against the working directory), else the program in each entry of
// `path_list` (an empty entry is the working directory; no list at all is "/bin:/usr/bin"), as
// the platform's own spawn searches PATH.
std::vector<std::string> program_candidates(std::string_view program,
                                            std::optional<std::string_view> path_list);

// The first candidate an exec would run: a regular file this process may execute. Fails with
// the error an exec would end with: permission denied when some candidate exists but may not be
// run, else no such file. Looks the program up as a child started now would, without starting
// one.
FsResult<std::string> find_program(std::string_view program,
                                   std::optional<std::string_view> path_list);

}  // namespace base
