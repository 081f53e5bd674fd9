#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace bridlewick {

// How a turn ended, in record order. `spawn-error` is the one hyphenated word.
enum class TurnStatus { Ok, Nonzero, Timeout, Cancelled, SpawnError, Skipped, Planned };

inline constexpr std::array<std::string_view, 7> kTurnStatusWords = {
    "ok", "nonzero", "timeout", "cancelled", "spawn-error", "skipped", "planned"};

inline std::string_view turn_status_word(TurnStatus status) {
  return kTurnStatusWords[static_cast<std::size_t>(status)];
}

std::optional<TurnStatus> parse_turn_status(std::string_view word);

}  // namespace bridlewick
