// Turn-control slots of the two sides of a `bridlewick` provider.
#include "judge/bridge/control_slot.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantorel {

// Turns the end of a controlled turn into the side's record. The address the report left is taken
// out of the slot, so a later call cannot use it again, and is recorded with the directory;
// without one, the give-up path warns and records the reason. Clearing empties the slot but keeps
// the printed lines.
void require_control_socket(TurnControlSlot& slot, std::string_view cwd, const WarningLine& warn) {
  auto address = std::exchange(slot.report_address, std::nullopt);
  if (!address) {
    warn_no_turn_control(
        slot, "the run accepted `--control` but its report named no control socket", warn);
    return;
  }
  slot.recorded =
      ControlAddress{std::move(address->first), std::move(address->second), std::string(cwd)};
}

void warn_once(TurnControlSlot& slot, std::string line, const WarningLine& warn) {
  if (std::find(slot.warned.begin(), slot.warned.end(), line) != slot.warned.end()) return;
  // Printed before it is stored, because storing moves the text away.
  warn(line);
  slot.warned.push_back(std::move(line));
}

void warn_no_turn_control(TurnControlSlot& slot, std::string reason, const WarningLine& warn) {
  warn_once(
      slot,
      fmt::format("vantorel: warning — no out-of-band turn control for this run's {} side: {}",
                  slot.side, reason),
      warn);
  slot.recorded = ControlUnavailable{std::move(reason)};
}

void clear_side_control(TurnControlSlot& slot) {
  slot.recorded = std::monostate{};
  slot.report_address.reset();
  slot.redirected = false;
}

}  // namespace vantorel
