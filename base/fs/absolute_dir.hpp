// A directory named absolutely, in the one clean form every record of it uses.
#pragma once

#include <filesystem>

namespace base {

// `dir` made absolute against the current directory, without "." components, doubled or
// trailing separators (".." stays where it stands); `dir` itself when the current directory
// cannot be read.
std::filesystem::path absolute_dir(const std::filesystem::path& dir);

}  // namespace base
