#pragma once

#include <functional>
#include <string>

#include "driver/io/config/config_loader.hpp"

namespace vantorel {

// What the judge-side lookups read from their surroundings: the variables that place the
// judge-side defaults file and build the driver's environment layer, the driver's own warnings,
// and where the judging layer's warning lines go (each handed over whole, without its line feed).
// The live form reads the process environment and writes to standard error; tests and hosts that
// hold a snapshot of the environment hand in their own.
struct JudgeEnvironment {
  bridlewick::ConfigSearch driver;
  std::function<void(const std::string& line)> warn;
};

JudgeEnvironment live_judge_environment();

}  // namespace vantorel
