#pragma once

#include <string>

namespace bridlewick {

// One piece of a turn's standard output as it was captured: when it arrived (milliseconds
// since the turn's start, and that instant as RFC 3339 text with milliseconds) and its bytes.
struct TimedChunk {
  unsigned __int128 elapsed_ms = 0;
  std::string at;
  std::string bytes;

  bool operator==(const TimedChunk&) const = default;
};

}  // namespace bridlewick
