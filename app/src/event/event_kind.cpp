/*
 * Maps event kinds to their names and back, and tells which ones carry a session, all from one
 * table indexed by the enum's numeric value.
 */
#include "app/event/event_kind.hpp"

#include <array>

namespace tessaloom {
namespace {

struct KindRow {
  std::string_view name;
  bool session;
};

// Rows must stand in the order of `EventKind`, since the position is the only link between them.
// The row at index 3, `turn-started`, answers for the enumerator with value 3. Too many rows fail
// to compile, but too few would leave empty names at the end.
constexpr std::array<KindRow, kEventKindCount> kKinds{{
    {"graph-started", false},
    {"member-started", false},
    {"pre-turn-context", false},
    {"turn-started", true},
    {"turn-activity", true},
    {"turn-message", true},
    {"turn-completed", true},
    {"judge-decided", false},
    {"turn-interrupted", true},
    {"member-heartbeat", false},
    {"fallback-advanced", false},
    {"bridlewick-session", false},
    {"member-died", false},
    {"cron-fired", false},
    {"cron-reset", false},
    {"member-settled", false},
    {"graph-settled", false},
}};

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

std::optional<EventKind> parse_event_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // The match is exact and case-sensitive, and the row's index becomes the enum value.
    if (kKinds[i].name == name) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

bool kind_carries_session(EventKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].session;
}

}  // namespace tessaloom
