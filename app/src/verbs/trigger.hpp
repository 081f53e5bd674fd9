#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "app/cli/app_error.hpp"
#include "app/cli/env_snapshot.hpp"
#include "app/run/signals.hpp"

namespace tessaloom {

// The front of `trigger` and `reset-timer`: checks the member name and the run id, writes the
// member's trigger or reset file and prints "{run}: {member} {trigger|reset}".
AppResult<std::uint32_t> send_schedule_signal(std::string_view run, std::string_view member,
                                              const EnvSnapshot& env, ScheduleSignal kind,
                                              std::ostream& out);

}  // namespace tessaloom
