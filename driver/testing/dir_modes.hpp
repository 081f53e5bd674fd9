#pragma once

// What tests of the driver's state directories check: directories another user could change.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace bridlewick::testing {

// Every directory at or below `root` (links not followed) that its group or others may write,
// as "<path relative to root> <octal mode>".
inline std::vector<std::string> dirs_writable_by_others(const std::filesystem::path& root) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    open.push_back(dir.lexically_relative(root).string() + " " + mode);
  };
  check(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    check(it->path());
  }
  return open;
}

}  // namespace bridlewick::testing
