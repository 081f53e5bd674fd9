/*
 * Works out from the environment where runs and temporary files go and which harness program to
 * start. The resolve functions ask the snapshot first; platform_temp_dir, the last resort for both
 * directories, reads the live process environment instead.
 */
#include "app/paths/program_paths.hpp"

#include <cstdlib>

namespace tessaloom {

namespace {

constexpr const char* kRunsUnderHome = ".local/state/tessaloom/runs";

}  // namespace

std::filesystem::path platform_temp_dir() {
  const char* live = std::getenv("TMPDIR");
  return live != nullptr ? std::filesystem::path(live) : std::filesystem::path("/tmp");
}

std::filesystem::path resolve_runs_dir(const EnvSnapshot& env) {
  if (const auto state_dir = env.get("TESSALOOM_STATE_DIR")) {
    return std::filesystem::path(std::string(*state_dir));
  }
  if (const auto home = env.get("HOME")) {
    return std::filesystem::path(std::string(*home)) / kRunsUnderHome;
  }
  // With no variable set in either place this gives /tmp/.local/state/tessaloom/runs.
  return platform_temp_dir() / kRunsUnderHome;
}

std::filesystem::path resolve_temp_dir(const EnvSnapshot& env) {
  if (const auto tmpdir = env.get("TMPDIR")) return std::filesystem::path(std::string(*tmpdir));
  return platform_temp_dir();
}

std::string resolve_harness_program(const EnvSnapshot& env) {
  if (const auto program = env.get("TESSALOOM_BRIDLEWICK_BIN")) return std::string(*program);
  return "bridlewick";
}

}  // namespace tessaloom
