#pragma once

#include <cstdint>
#include <ostream>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"

namespace tessaloom {

// `validate GRAPH`: loads the graph as a run would (without TESSALOOM_BACKGROUND and without
// overrides) and prints "{name}: {n} member(s) OK".
AppResult<std::uint32_t> validate_command(const ValidateArgs& args, const EnvSnapshot& env,
                                          std::ostream& out);

}  // namespace tessaloom
