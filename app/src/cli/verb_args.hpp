/*
 * Declares the pairs of functions that describe a subcommand's arguments to the parser and read
 * them back afterwards. The two halves of a pair are tied only by the argument id strings they
 * both use, so an id changed in one must be changed in the other. The subcommand table picks the
 * pairs, and its function pointers fix the signature of the definitions.
 */
#pragma once

#include "app/cli/arg_reading.hpp"
#include "app/cli/cli_command.hpp"

namespace tessaloom {

// Each definition takes the subcommand being built and returns it with its arguments (and
// forms) added in help order; each reader builds the record from that subcommand's matches.
base::cmdline::CommandSpec define_run(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_validate(base::cmdline::CommandSpec command);
// Serves two subcommands, trigger and reset-timer, together with read_member_args.
base::cmdline::CommandSpec define_member(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_cancel(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_interrupt(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_history(base::cmdline::CommandSpec command);
// Has no matching reader, because health has no arguments and its record is made directly in the
// subcommand table.
base::cmdline::CommandSpec define_health(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_smoke(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_sweep(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_persona(base::cmdline::CommandSpec command);

ReadResult<RunArgs> read_run_args(const base::cmdline::Matches& matches);
ReadResult<ValidateArgs> read_validate_args(const base::cmdline::Matches& matches);
ReadResult<MemberArgs> read_member_args(const base::cmdline::Matches& matches);
ReadResult<CancelArgs> read_cancel_args(const base::cmdline::Matches& matches);
ReadResult<InterruptArgs> read_interrupt_args(const base::cmdline::Matches& matches);
ReadResult<HistoryArgs> read_history_args(const base::cmdline::Matches& matches);
ReadResult<SmokeArgs> read_smoke_args(const base::cmdline::Matches& matches);
ReadResult<SweepArgs> read_sweep_args(const base::cmdline::Matches& matches);
ReadResult<PersonaArgs> read_persona_args(const base::cmdline::Matches& matches);

}  // namespace tessaloom
