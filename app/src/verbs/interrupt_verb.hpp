#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/app_error.hpp"
#include "app/cli/cli_command.hpp"
#include "app/cli/env_snapshot.hpp"
#include "app/verbs/interrupt_outcome.hpp"

namespace tessaloom {

// The `interrupt` subcommand: checks its arguments, asks the run's member to stop (or redirect)
// its live turn, prints one `turn-interrupted` envelope on `out_fd` and gives 0 when the turn
// took the request, 3 when nothing was interrupted and 1 (after a line on `err_fd`) when the
// harness driver could not be run or read. Configuration errors, and a request the driver
// refused as a usage error, are errors without an envelope.
AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env,
                                            int out_fd, int err_fd);

// The same over this process's standard output and error.
AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env);

// Reports an outcome as the verb does: one envelope on its own stream "{run}-interrupt-{pid}",
// written to `out_fd` only (never to the run's events.jsonl), and the exit code.
AppResult<std::uint32_t> report_interrupt_outcome(const InterruptOutcome& outcome,
                                                  std::string_view run_id, std::string_view member,
                                                  std::size_t input_bytes, int out_fd, int err_fd);

}  // namespace tessaloom
