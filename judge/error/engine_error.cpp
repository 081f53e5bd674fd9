// The judging engine's error and its one text form.
#include "judge/error/engine_error.hpp"

#include <fmt/format.h>

#include "base/fs/os_error.hpp"

namespace vantorel {

// Reads the engine error by testing which alternative its variant holds. The accessor returns a
// reference, so a miss needs the static empty string to refer to, while a hit refers into the
// error itself.
const std::string& EngineError::configuration_text() const {
  static const std::string kNone;
  const auto* c = std::get_if<Configuration>(&value);
  return c != nullptr ? c->text : kNone;
}

std::string fmt_engine_error(const EngineError& error) {
  if (const auto* c = std::get_if<EngineError::Configuration>(&error.value)) {
    return fmt::format("config error: {}", c->text);
  }
  if (const auto* io = std::get_if<EngineError::Io>(&error.value)) {
    return base::os_error_text(io->os_error);
  }
  // Run is the alternative left after the two tests; a new one needs its own branch above, or
  // std::get would throw.
  return fmt::format("run failed: {}",
                     fmt_provider_error(std::get<EngineError::Run>(error.value).error));
}

}  // namespace vantorel
