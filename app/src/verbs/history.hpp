#pragma once

#include <cstdint>
#include <ostream>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"

namespace tessaloom {

// `history [RUN]`: one line "{run id}\t{exit code or running}\t{graph name}" per run, newest
// first; `history show ID`: the run's record as pretty JSON.
AppResult<std::uint32_t> history_command(const HistoryArgs& args, const EnvSnapshot& env,
                                         std::ostream& out);

}  // namespace tessaloom
