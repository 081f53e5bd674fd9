#pragma once

// A spawn hook for tests that run the built driver: every child gets the test's own environment
// (home, state, harness selection) and none of the caller's driver settings, and is noted as
// grouped.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/proc/spawn_hook.hpp"

namespace vantorel::testing {

class EnvHook : public base::SpawnHook {
 public:
  explicit EnvHook(std::vector<std::pair<std::string, std::string>> env) : env_(std::move(env)) {}
  base::FsResult<void> prepare(base::ChildSpec& command, const base::SpawnContext&) override {
    command.env_add.insert(command.env_add.end(), env_.begin(), env_.end());
    command.env_remove = {"BRIDLEWICK_HISTORY", "BRIDLEWICK_STREAM", "BRIDLEWICK_CONFIG",
                          "BRIDLEWICK_NO_CONFIG"};
    return {};
  }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                   const base::SpawnContext&) override {
    return std::optional<std::string>("grouped");
  }

 private:
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace vantorel::testing
