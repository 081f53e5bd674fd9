#pragma once

#include "app/cli/verb.hpp"
#include "app/verbs/maintenance.hpp"

namespace tessaloom {

// `sweep`: examines the run store and the program's scratch directories under the temporary
// directory, reclaims what is provably dead (unless a dry run) and prints the report as text
// lines or one pretty JSON object. Always exit code 0.
VerbResult sweep_verb(const SweepArgs& args, const VerbContext& context);

}  // namespace tessaloom
