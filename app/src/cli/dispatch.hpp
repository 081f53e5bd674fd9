#pragma once

#include <cstdint>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"

namespace tessaloom {

// Runs exactly one subcommand and returns its exit code or its error, unchanged.
AppResult<std::uint32_t> dispatch_command(CliCommand command, const EnvSnapshot& env);

}  // namespace tessaloom
