// The one question every wait of a turn asks: was the run asked to stop.
#include "driver/io/turn/turn_context.hpp"

#include "base/proc/spawn_hook.hpp"
#include "driver/io/turn/cancel_signals.hpp"

namespace bridlewick {

bool turn_stop_requested(const TurnContext& context) {
  return (context.stop_flag != nullptr && context.stop_flag->load()) || cancel_requested() ||
         (context.spawn_hook != nullptr && context.spawn_hook->stop_requested());
}

}  // namespace bridlewick
