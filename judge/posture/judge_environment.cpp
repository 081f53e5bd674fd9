// The judging layer's view of its process: environment variables and the warning stream.
#include "judge/posture/judge_environment.hpp"

#include <cstdio>

namespace vantorel {

JudgeEnvironment live_judge_environment() {
  JudgeEnvironment env;
  env.driver = bridlewick::live_config_search();
  env.warn = [](const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
  };
  return env;
}

}  // namespace vantorel
