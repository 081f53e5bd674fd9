#pragma once

// The words of a tool's stop, as a test that stopped a tool it saw running compares them.

#include <string>
#include <string_view>

namespace base::testing {

// A stop that lands after the tool's program ran but before the driver's start of it returned is
// worded "cancelled as it started": the same stop, with the same grace and the prompt already
// out. A test that waits on what the tool did cannot tell the two apart, so it reads both as one.
inline std::string without_start_race(std::string words) {
  constexpr std::string_view kRaced = " was cancelled as it started:";
  if (const auto at = words.find(kRaced); at != std::string::npos) {
    words.replace(at, kRaced.size(), " was cancelled:");
  }
  return words;
}

}  // namespace base::testing
