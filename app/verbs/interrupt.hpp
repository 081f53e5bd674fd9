#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/cli/verb.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/runstore/run_id.hpp"
#include "app/verbs/interrupt_request.hpp"

namespace tessaloom {

// `interrupt RUN MEMBER [--input INPUT | --input-file INPUT_FILE]`.
struct InterruptArgs {
  std::string run;
  std::string member;
  std::optional<std::string> input;
  std::optional<std::filesystem::path> input_file;

  bool operator==(const InterruptArgs&) const = default;
};

base::cmdline::CommandSpec define_interrupt(base::cmdline::CommandSpec command);
ReadResult<InterruptArgs> read_interrupt_args(const base::cmdline::Matches& matches);
VerbResult interrupt_verb(const InterruptArgs& args, const VerbContext& context);

// Finds the run and its member, reads the member's turn-control record and, when a live turn is
// addressed there and neither the run nor the member has settled, asks the harness driver's
// executable to stop (and with `input`, redirect) that turn. Errors are those of the run store
// (an unreadable run, a member the run does not have), unchanged; everything past them is an
// outcome. The caller has checked the run id and the member name, and gives no blank input. A
// stop (no input) that was delivered says what it does to the member (stop_effect_text).
AppResult<InterruptOutcome> interrupt_member(const std::filesystem::path& runs_dir,
                                             const RunId& run_id, std::string_view member,
                                             const std::optional<std::string>& input,
                                             std::string_view program);

// What a delivered stop does to a judge member: its conversation ends with the stopped turn, and
// a `scheduled` member fires no more.
std::string stop_effect_text(bool scheduled);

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
