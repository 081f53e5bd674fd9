// A judging-layer environment for tests: a table of variables and collected warnings.
#include "judge/testing/test_environment.hpp"

#include <unistd.h>

namespace vantorel::testing {

JudgeEnvironment TestEnvironment::env() {
  JudgeEnvironment env;
  env.driver.env = [this](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  env.driver.warn = [this](const std::string& line) { driver_warnings.push_back(line); };
  env.driver.owner_uid = static_cast<unsigned>(::geteuid());
  env.warn = [this](const std::string& line) { warnings.push_back(line); };
  return env;
}

}  // namespace vantorel::testing
