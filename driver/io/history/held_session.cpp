// The locks one turn on a named session holds, told of its turn together.
#include "driver/io/history/held_session.hpp"

namespace bridlewick {

void HeldSession::turn_starting(const TurnTie& tie) {
  for (std::optional<SessionLock>* lock : {&own, &earlier_slug}) {
    if (*lock) (*lock)->turn_starting(tie);
  }
}

void HeldSession::turn_tick() {
  for (std::optional<SessionLock>* lock : {&own, &earlier_slug}) {
    if (*lock) (*lock)->turn_tick();
  }
}

void HeldSession::turn_over(TurnOutcome ending) {
  for (std::optional<SessionLock>* lock : {&own, &earlier_slug}) {
    if (*lock) (*lock)->turn_over(ending);
  }
}

}  // namespace bridlewick
