#pragma once

#include <cstdint>
#include <ostream>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"

namespace tessaloom {

// `cancel RUN [MEMBER] [--kill]`: writes the stop signal of the run or member (and with --kill
// ends their marked processes), then prints "{run}: cancelled[ member {m}][, {n} process(es)
// signalled]".
AppResult<std::uint32_t> cancel_command(const CancelArgs& args, const EnvSnapshot& env,
                                        std::ostream& out);

}  // namespace tessaloom
