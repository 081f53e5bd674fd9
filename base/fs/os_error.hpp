#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace base {

// "{description} (os error {n})", the form in which an operating-system error appears inside
// a message, for example "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The cause of a failed file operation, without context: callers put the operation and the
// path in front ("cannot open {}: {}").
struct FsError {
  int os_error = 0;  // the errno value; 0 when the refusal is this layer's own
  std::string text;  // os_error_text(os_error), or this layer's own words

  static FsError from_errno(int err) { return FsError{err, os_error_text(err)}; }
  static FsError own(std::string text) { return FsError{0, std::move(text)}; }
};

template <typename T>
using FsResult = std::expected<T, FsError>;

// The text of a path that contains a NUL byte, which no system call can take.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

// The text of a file whose contents were required to be UTF-8 and were not.
inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";

// Refuses a path holding a NUL byte (std::filesystem::path would silently cut it there).
FsResult<void> check_path_has_no_nul(const std::filesystem::path& path);

// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace base
