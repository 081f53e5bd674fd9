#pragma once

#include <string>
#include <variant>

#include "judge/error/provider_error.hpp"

namespace vantorel {

// Why a conversation could not run: a configuration that cannot be parsed, validated or built
// (`Configuration`), an operating-system failure (`Io`, its errno value), or a provider call that
// failed (`Run`).
struct EngineError {
  struct Configuration {
    std::string text;

    bool operator==(const Configuration&) const = default;
  };
  struct Io {
    int os_error = 0;

    bool operator==(const Io&) const = default;
  };
  struct Run {
    ProviderError error;

    bool operator==(const Run&) const = default;
  };

  std::variant<Configuration, Io, Run> value;

  static EngineError configuration(std::string text) {
    return EngineError{Configuration{std::move(text)}};
  }

  // The text of a configuration error; empty for the other variants.
  const std::string& configuration_text() const;

  bool operator==(const EngineError&) const = default;
};

// "config error: {}", the operating-system error's own text, or "run failed: {}" with the
// provider error's display.
std::string fmt_engine_error(const EngineError& error);

}  // namespace vantorel
