/*
 * Lets path tests control both sources of environment values: a hand-built EnvSnapshot, and the
 * live process environment, changed for one scope.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/program/env_snapshot.hpp"
#include "base/testing/temp_dir.hpp"

namespace paths_test {

// Sets or unsets a live environment variable for one test and puts it back afterwards.
class LiveEnvVar {
 public:
  LiveEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~LiveEnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline tessaloom::EnvSnapshot env_of(
    std::initializer_list<std::pair<const std::string, std::string>> vars) {
  tessaloom::EnvSnapshot env;
  env.vars.insert(vars.begin(), vars.end());
  return env;
}

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a directory.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  base::testing::TempDir temp_{"app-paths"};
  std::filesystem::path dir_;
};

}  // namespace paths_test
