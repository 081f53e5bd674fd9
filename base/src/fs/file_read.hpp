#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/fs/os_error.hpp"

namespace base {

// The whole file.
FsResult<std::string> read_file(const std::filesystem::path& path);

// The whole file when it holds at most max_bytes bytes; a longer file is refused with
// "file is larger than {max_bytes} bytes" without reading past the limit.
FsResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file as UTF-8 text; other contents are refused with kNotUtf8Text.
FsResult<std::string> read_file_utf8(const std::filesystem::path& path);

}  // namespace base
