#pragma once

// The error of the control layer's I/O (socket binding, writes to a controlled child, HTTP
// exchanges with a harness server): a kind callers branch on and the text they quote.

#include <expected>
#include <string>

namespace base {
struct FsError;
}

namespace bridlewick {

struct ControlIoError {
  enum class Kind {
    Other,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    TimedOut,
    NotConnected,
    AddressInUse,
    Stopped  // the run's or the turn's stop cut the exchange short
  };
  Kind kind = Kind::Other;
  std::string text;

  // The operating system's error, its kind taken from the errno value.
  static ControlIoError from_errno(int err);
  // A file operation's failure, in its own words (its kind is Other: no caller branches on it).
  static ControlIoError from_fs(const base::FsError& error);
  static ControlIoError of(Kind kind, std::string text) { return {kind, std::move(text)}; }
};

template <typename T>
using ControlIoResult = std::expected<T, ControlIoError>;

}  // namespace bridlewick
