#pragma once

#include <map>
#include <string>
#include <vector>

#include "judge/posture/judge_environment.hpp"

namespace vantorel::testing {

// A judging-layer environment made of these variables only, whose warning lines are collected
// instead of printed. It hands out environments that refer to it, so it stays where it is made.
class TestEnvironment {
 public:
  TestEnvironment() = default;
  explicit TestEnvironment(std::map<std::string, std::string> vars) : vars(std::move(vars)) {}
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  JudgeEnvironment env();

  std::map<std::string, std::string> vars;
  std::vector<std::string> warnings;         // the judging layer's lines
  std::vector<std::string> driver_warnings;  // the driver's lines
};

}  // namespace vantorel::testing
