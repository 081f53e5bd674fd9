#pragma once

#include <cstdint>
#include <ostream>

#include "cli/app_error.hpp"
#include "cli/cli_command.hpp"
#include "cli/env_snapshot.hpp"

namespace tessaloom {

// `validate GRAPH`: loads the graph as a run would (without TESSALOOM_BACKGROUND and without
// overrides) and prints "{name}: {n} member(s) OK".
AppResult<std::uint32_t> validate_command(const ValidateArgs& args, const EnvSnapshot& env,
                                          std::ostream& out);

}  // namespace tessaloom
