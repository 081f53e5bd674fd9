#pragma once

#include <optional>

#include "driver/io/history/session_lock.hpp"
#include "driver/io/turn/turn_context.hpp"

namespace bridlewick {

// What a turn on a named session holds for the whole run: the session's own lock and, while the
// conversation it continues is also kept by a record under the name's earlier slug (which an
// ASCII name of that slug continues too), that slug's lock as well, so that no turn of either
// name drives the conversation while the other does. Each held lock's holder line is told of
// the turn as it starts and ends.
class HeldSession final : public TurnWatch {
 public:
  std::optional<SessionLock> own;
  std::optional<SessionLock> earlier_slug;

  bool held() const { return own.has_value(); }
  void turn_starting(const TurnTie& tie) override;
  void turn_tick() override;
  void turn_over(TurnOutcome ending) override;
};

}  // namespace bridlewick
