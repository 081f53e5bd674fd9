#pragma once

#include <cstdint>

#include "cli/app_error.hpp"
#include "cli/cli_command.hpp"
#include "cli/env_snapshot.hpp"

namespace tessaloom {

// Runs exactly one subcommand and returns its exit code or its error, unchanged.
AppResult<std::uint32_t> dispatch_command(CliCommand command, const EnvSnapshot& env);

}  // namespace tessaloom
