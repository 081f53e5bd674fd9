#include "driver/io/config/config_file_trust.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace bridlewick {

std::optional<std::string> untrusted_config_reason(const std::filesystem::path& path,
                                                   unsigned owner_uid) {
  struct stat info {};
  // A file that cannot be examined is left to the reader, which reports why it cannot be read.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_uid != owner_uid) {
    return fmt::format("it is owned by uid {}, not by the current user (uid {})", info.st_uid,
                       owner_uid);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("it is writable by group or others (mode {:04o})", info.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace bridlewick
