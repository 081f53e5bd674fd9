#pragma once

#include <filesystem>

namespace vantorel::testing {

// Runs the rest of a test in `dir` and goes back when dropped: lookups relative to the current
// directory (the judge's own configuration file, relative layer labels) are what is tested.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(previous_); }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace vantorel::testing
