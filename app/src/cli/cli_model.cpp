/*
 * Defines the program's command line and turns its parsed matches into one typed `CliCommand`,
 * both driven by a single table of subcommands. A row pairs the function that adds a subcommand's
 * arguments with the function that reads them back, so the two directions stay in step.
 * build_cli_command walks the table to describe the parser's input; once that input is parsed,
 * parse_cli_command finds the row with the chosen name and lets its reader produce the record or
 * an error text.
 */
#include "app/cli/cli_model.hpp"

#include <string_view>
#include <utility>

#include "app/cli/verb_args.hpp"

namespace tessaloom {
namespace {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;

constexpr std::string_view kProgramName = "tessaloom";
constexpr std::string_view kAbout =
    "Compose agents into a graph over bridlewick/vantorel and merge their outputs into one event "
    "stream.";

// Wraps a reader so that its record becomes the subcommand's alternative.
template <typename Alternative, auto Reader>
ReadResult<CliCommand> read_as(const Matches& matches) {
  // The reader is a template argument, so each use becomes a plain function whose address fits
  // `VerbRow::read`. The alternative is named explicitly because trigger and reset-timer share one
  // reader and one record type, and only the wrapper tells them apart.
  auto args = Reader(matches);
  if (!args) return std::unexpected(std::move(args.error()));
  return CliCommand{Alternative{std::move(*args)}};
}

// With no arguments to read, this fills the same pointer slot without read_as and cannot fail.
ReadResult<CliCommand> read_health(const Matches&) {
  return CliCommand{cmd::Health{}};
}

// One row per subcommand, in the order of the help listing and of `CliCommand`.
struct VerbRow {
  std::string_view name;
  std::string_view about;
  CommandSpec (*define)(CommandSpec);
  ReadResult<CliCommand> (*read)(const Matches&);
};

constexpr VerbRow kVerbs[] = {
    {"run", "Run a graph, streaming envelopes to stdout", define_run,
     read_as<cmd::Run, read_run_args>},
    {"validate", "Check a graph without running it", define_validate,
     read_as<cmd::Validate, read_validate_args>},
    {"trigger", "Fire a scheduled member now", define_member,
     read_as<cmd::Trigger, read_member_args>},
    {"reset-timer", "Restart a resettable schedule's clock", define_member,
     read_as<cmd::ResetTimer, read_member_args>},
    {"cancel", "Cancel a run, or one member of it", define_cancel,
     read_as<cmd::Cancel, read_cancel_args>},
    {"interrupt", "Redirect a member's in-flight turn instead of ending it", define_interrupt,
     read_as<cmd::Interrupt, read_interrupt_args>},
    {"history", "List past runs, or show one record", define_history,
     read_as<cmd::History, read_history_args>},
    {"health", "Per-identity binding, utilization, and reset, read from bridlewick data",
     define_health, read_health},
    {"smoke", "Spend one real harness turn in a throwaway directory", define_smoke,
     read_as<cmd::Smoke, read_smoke_args>},
    {"sweep",
     "Report every family of this program's own scratch, and reclaim what is provably dead",
     define_sweep, read_as<cmd::Sweep, read_sweep_args>},
    {"persona", "Scaffold or check a persona", define_persona,
     read_as<cmd::Persona, read_persona_args>},
};

}  // namespace

CommandSpec build_cli_command() {
  CommandSpec root = base::cmdline::command(std::string(kProgramName), std::string(kAbout))
                         .with_version(TESSALOOM_VERSION)
                         .requires_subcommand();
  root.subcommands.reserve(std::size(kVerbs));
  for (const VerbRow& verb : kVerbs) {
    root.subcommands.push_back(
        verb.define(base::cmdline::command(std::string(verb.name), std::string(verb.about))));
  }
  return root;
}

std::expected<CliCommand, CliReadError> parse_cli_command(const Matches& matches) {
  const Matches* chosen = matches.subcommand.get();
  if (chosen == nullptr) {
    return std::unexpected(CliReadError{{}, "a subcommand is required but one was not provided"});
  }
  for (const VerbRow& verb : kVerbs) {
    // Names are compared whole: `reset-timer` passes over the rows above it and stops at its own,
    // whose reader then sees only the subcommand's matches, not the root's.
    if (verb.name != chosen->name) continue;
    auto command = verb.read(*chosen);
    // The error carries the subcommand's name when its own arguments failed; errors about choosing
    // a subcommand leave that field empty.
    if (!command) return std::unexpected(CliReadError{{chosen->name}, std::move(command.error())});
    return std::move(*command);
  }
  return std::unexpected(
      CliReadError{{}, "the subcommand '" + chosen->name + "' wasn't recognized"});
}

}  // namespace tessaloom
