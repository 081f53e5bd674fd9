#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridlewick {

// What one child turn is given: the command, its environment changes, working directory,
// standard-input bytes and deadline. `argv` is never empty; a zero `timeout` means no deadline.
struct TurnJob {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_bytes;
  std::chrono::nanoseconds timeout{0};
  // The private file the harness was told to write its usage into; read, then removed, when the
  // turn ends.
  std::optional<std::filesystem::path> usage_file;
};

}  // namespace bridlewick
