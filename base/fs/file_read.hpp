#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/fs/os_error.hpp"

namespace base {

// Everything from the descriptor's position to its end, retrying interrupted reads; more than
// max_bytes bytes are refused as read_file_limited does.
FsResult<std::string> read_to_end(int fd, std::size_t max_bytes = static_cast<std::size_t>(-1));

// The whole file.
FsResult<std::string> read_file(const std::filesystem::path& path);

// The whole file when it holds at most max_bytes bytes; a longer file is refused with
// "file is larger than {max_bytes} bytes" without reading past the limit.
FsResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file when it is a regular file of at most max_bytes bytes, for files that another
// party placed: the last path component is not followed when it is a symbolic link (the system's
// "Too many levels of symbolic links"), and the file is opened without waiting, so a FIFO or a
// device is refused with "not a regular file" instead of blocking the reader. A longer file is
// refused as read_file_limited does, before anything is read.
FsResult<std::string> read_regular_file_limited(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// The same for a file the user named: a symbolic link is followed to the file it names, which
// must be a regular file of at most max_bytes bytes ("not a regular file" and the size refusal
// as above); a FIFO, a device or a directory never blocks the reader.
FsResult<std::string> read_named_regular_file_limited(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

// The whole file as UTF-8 text; other contents are refused with kNotUtf8Text.
FsResult<std::string> read_file_utf8(const std::filesystem::path& path);

}  // namespace base
