// The `command` provider kind: the program every role call starts as a child of its own.
#pragma once

#include <string>
#include <vector>

#include "judge/spawn/provider_spawn.hpp"

namespace vantorel {

// Roles served by an external command, one child per call: the program, then its arguments
// (never empty), and the hook and records of the children it started.
struct CommandProvider {
  std::vector<std::string> argv;
  SpawnState spawn;
};

}  // namespace vantorel
