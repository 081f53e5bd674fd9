#pragma once

// Reading the text of a configuration failure in a test.

#include <string>
#include <variant>

#include "app/program/app_error.hpp"

namespace tessaloom::testing {

// The text of `error`, which the test expects to be a configuration failure.
inline std::string config_text(const AppError& error) {
  return std::get<ConfigError>(error.error).text;
}

}  // namespace tessaloom::testing
