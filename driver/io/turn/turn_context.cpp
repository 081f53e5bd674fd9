// The one question every wait of a turn asks: was the run asked to stop.
#include "driver/io/turn/turn_context.hpp"

#include "base/proc/spawn_hook.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {

bool turn_stop_requested(const TurnContext& context) {
  // Every wait asks this on each of its slices: the session's watch keeps its record of the live
  // tool's group fresh from here.
  if (context.watch != nullptr) context.watch->turn_looked_at();
  return (context.stop_flag != nullptr && context.stop_flag->load()) || cancel_requested() ||
         (context.spawn_hook != nullptr && context.spawn_hook->stop_requested());
}

}  // namespace bridlewick
