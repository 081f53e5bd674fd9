#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/fs/os_error.hpp"

namespace base {

// Appends one line to a line file (created with `mode` before the umask when missing). A
// newline is added after the line unless it already ends with one. When the file's last byte
// is not a newline (a torn record of a writer that died), a newline goes in front, so the torn
// record never joins this one. Everything goes out in ONE write on an O_APPEND descriptor, so
// concurrent appenders never interleave inside a line; a short write is reported as an error
// and never completed by a second write, which could land after another writer's line. A write
// that fails part-way (a full disk, the file size limit) is cut back, so the file still ends at
// its last whole line.
FsResult<void> append_line(const std::filesystem::path& path, std::string_view line,
                           mode_t mode = 0644);

// The same on a descriptor that the caller opened with O_RDWR | O_APPEND.
FsResult<void> append_line_to_fd(int fd, std::string_view line);

}  // namespace base
