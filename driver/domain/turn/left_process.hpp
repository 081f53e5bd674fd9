#pragma once

#include <cstdint>
#include <string>

namespace bridlewick {

// A process a turn's tool left behind when it ended: its id and its command line as a user reads
// it (shown, never obeyed).
struct LeftProcess {
  std::int32_t pid = 0;
  std::string command;
  bool operator==(const LeftProcess&) const = default;
};

}  // namespace bridlewick
