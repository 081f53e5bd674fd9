// The waiting member's rule as a pure function of one look.
#include "app/run/clock_rule.hpp"

#include "base/time/clock.hpp"

namespace tessaloom {

ClockDecision decide_clock_step(const ClockLook& look) {
  ClockDecision decision;
  decision.deadline = base::steady_after(look.start, look.period);
  if (look.stop) {
    decision.step = ClockStep::Stop;
  } else if (look.quiet) {
    decision.step = ClockStep::Quiet;
  } else if (look.reset) {
    decision.step = ClockStep::Reset;
  } else if (look.trigger || look.now >= decision.deadline) {
    decision.step = ClockStep::Fire;
  } else {
    decision.step = ClockStep::Wait;
  }
  return decision;
}

}  // namespace tessaloom
