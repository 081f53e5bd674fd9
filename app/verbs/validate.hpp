#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "app/program/app_error.hpp"
#include "app/cli/verb.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

// `validate GRAPH`.
struct ValidateArgs {
  std::string graph;

  bool operator==(const ValidateArgs&) const = default;
};

base::cmdline::CommandSpec define_validate(base::cmdline::CommandSpec command);
ReadResult<ValidateArgs> read_validate_args(const base::cmdline::Matches& matches);
VerbResult validate_verb(const ValidateArgs& args, const VerbContext& context);

// `validate GRAPH`: loads the graph as a run would (without TESSALOOM_BACKGROUND and without
// overrides) and prints "{name}: {n} member(s) OK".
AppResult<std::uint32_t> validate_command(const ValidateArgs& args, const EnvSnapshot& env,
                                          std::ostream& out);

}  // namespace tessaloom
