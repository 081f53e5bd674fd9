#pragma once

// Each side of a `bridlewick` provider (the worker's "agent" side and the "judge" side) records
// whether its last controlled turn left an address through which the live turn can be reached.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantorel {

// Where a live controlled turn can be reached.
struct ControlAddress {
  std::string session;
  std::string session_dir;
  std::string cwd;

  bool operator==(const ControlAddress&) const = default;
};

// Nothing recorded, an address, or unavailable with the reason.
struct ControlUnavailable {
  std::string reason;
  bool operator==(const ControlUnavailable&) const = default;
};
using RecordedControl = std::variant<std::monostate, ControlAddress, ControlUnavailable>;

// Where a side's warning lines go: one whole line each, without its line feed.
using WarningLine = std::function<void(const std::string& line)>;

// One side's record. Changed only by the three operations below and by the turn bookkeeping,
// which leaves the address of the last controlled report and whether it served a redirect.
struct TurnControlSlot {
  std::string_view side;  // "agent" or "judge"
  RecordedControl recorded;
  std::optional<std::pair<std::string, std::string>> report_address;  // session, session dir
  bool redirected = false;
  // The warning lines already printed for the side: a reason that holds for every turn (a
  // harness that takes no control) is said once, not at each turn. Kept across clears.
  std::vector<std::string> warned;
};

// Prints `line` unless the side printed it already.
void warn_once(TurnControlSlot& slot, std::string line, const WarningLine& warn);

// After a controlled run that succeeded: the address the report left, with `cwd`, or
// unavailable when the report named no control socket.
void require_control_socket(TurnControlSlot& slot, std::string_view cwd, const WarningLine& warn);

// Gives up turn control for the side: prints the warning line and records unavailable.
void warn_no_turn_control(TurnControlSlot& slot, std::string reason, const WarningLine& warn);

void clear_side_control(TurnControlSlot& slot);

}  // namespace vantorel
