#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace base {
struct FsError;
}

namespace quillmere {

// The message bus's one error. Each variant carries what its text names; `fmt_spool_error`
// renders it. Invalid, Withdrawn, Abandoned and Refused are what an offering side meets; the
// receiving side never raises them.
struct SpoolError {
  struct Invalid {
    std::filesystem::path path;
    std::string what;  // a fixed text naming what the file should have been
    std::string reason;
  };
  struct AlreadyBound {
    std::filesystem::path dir;
  };
  struct UnreadableDocument {
    std::filesystem::path dir;
    std::filesystem::path document;
    std::string reason;
  };
  struct Withdrawn {
    std::filesystem::path dir;
    std::chrono::nanoseconds waited;
  };
  struct Abandoned {
    std::filesystem::path dir;
    std::string message;
  };
  struct Refused {
    std::filesystem::path dir;
    std::string reason;
  };
  struct Io {
    std::string operation;  // "create", "open", "lock", "write", "rename onto", "remove", ...
    std::filesystem::path path;
    std::string error;  // the operating-system error's text
  };
  struct Unserializable {
    std::string what;  // "document"
    std::string error;
  };

  std::variant<Invalid, AlreadyBound, UnreadableDocument, Withdrawn, Abandoned, Refused, Io,
               Unserializable>
      detail;
};

template <typename T>
using SpoolResult = std::expected<T, SpoolError>;

// The display of an error; paths show as text with invalid UTF-8 replaced.
std::string fmt_spool_error(const SpoolError& error);

// The Io variant for an operation word, a path and the operating-system error.
SpoolError spool_io_error(std::string_view operation, const std::filesystem::path& path,
                          const base::FsError& error);

// How long an offerer waited, as `Withdrawn` shows it: whole seconds and "s" when there is no
// fraction of a second, else whole milliseconds and "ms".
std::string format_waited(std::chrono::nanoseconds waited);

}  // namespace quillmere
