#pragma once

// The `bridlewick` executable's command line: a table of verbs over base's parser, each row
// declaring its arguments and the handler that runs it. `run` is one driver run over
// `run_harnesses`; its output is one report, or with --stream one envelope per line.

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/domain/runner/run_request.hpp"

namespace base::cmdline {
struct CommandSpec;
struct Matches;
}  // namespace base::cmdline

namespace bridlewick {

struct RunReport;

// Exit statuses of `bridlewick run`: the run succeeded; it ran and its verdict is failed (the
// report is still printed); it was refused before any turn (no report); a signal ended it, the
// report printed all the same: this base plus the signal's number, as the signal would have.
inline constexpr int kExitSucceeded = 0;
inline constexpr int kExitRunFailed = 1;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitSignalBase = 128;

// Where a verb answers, and whether it owns the whole process (then it installs the
// cancellation handlers for its turns).
struct CliIo {
  std::ostream& out;
  std::ostream& err;
  bool owns_process = false;
};

// The parsed `run` arguments: the request and how the report is written.
struct RunArgs {
  RunRequest request;
  bool compact = false;
  bool stream_envelopes = false;
};

// The executable's whole command model.
base::cmdline::CommandSpec build_bridlewick_command();

// Reads the `run` subcommand's matches into its record; the text names the option at fault.
std::expected<RunArgs, std::string> read_run_args(const base::cmdline::Matches& matches);

// Writes a run's report as the arguments ask, with a line feed after it: the compact text
// (written in pieces as it is made), the same inside the closing envelope of a streamed run, or
// the pretty layout.
void write_run_report(const RunReport& report, const RunArgs& args, std::ostream& out);

// Runs one driver run and writes its report (or its envelopes) to `io.out`; the failure
// summary or the refusal goes to `io.err`. Returns the exit status.
int run_verb(const RunArgs& args, const CliIo& io);

// The whole command line, the invocation path first: parses, dispatches to the verb's row and
// returns the exit status. Help and usage errors go to the process's own streams.
int run_bridlewick_cli(std::span<const std::string> argv, const CliIo& io);

// Answers `bridlewick --version` (or `-V`) alone, before the command tree is built; nullopt for
// any other command line.
std::optional<int> answer_version_alone(std::span<const char* const> argv);

}  // namespace bridlewick
