// Where the bridge's warning lines go.
#include "judge/bridge/bridge_state.hpp"

#include "driver/domain/history/warning_sink.hpp"

namespace vantorel {

void emit_warning(const WarningLine& warn, const std::string& line) {
  if (warn) {
    warn(line);
  } else {
    bridlewick::warn_to_stderr(line);
  }
}

}  // namespace vantorel
