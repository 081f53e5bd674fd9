// The program's command line: the root command and the table of its verbs, from which both the
// parser's model and the reading of its matches are made.
#include "app/cli/cli_model.hpp"

#include <string_view>
#include <utility>

#include "app/verbs/cancel.hpp"
#include "app/verbs/health.hpp"
#include "app/verbs/history.hpp"
#include "app/verbs/interrupt.hpp"
#include "app/verbs/maintenance.hpp"
#include "app/verbs/persona.hpp"
#include "app/verbs/run.hpp"
#include "app/verbs/smoke.hpp"
#include "app/verbs/sweep.hpp"
#include "app/verbs/trigger.hpp"
#include "app/verbs/validate.hpp"

namespace tessaloom {
namespace {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;

constexpr std::string_view kProgramName = "tessaloom";
constexpr std::string_view kAbout =
    "Compose agents into a graph over bridlewick/vantorel and merge their outputs into one event "
    "stream.";

// The program's verbs, one row each, in the order of the help listing. A row carries the verb's
// help line, how it declares its arguments and, through `invoke`, the reader of its record and
// the handler that runs it; everything else of a verb lives in its own file under verbs/.
constexpr Verb kVerbs[] = {
    {"run", "Run a graph, streaming envelopes to stdout", define_run,
     invoke<read_run_args, run_verb>},
    {"validate", "Check a graph without running it", define_validate,
     invoke<read_validate_args, validate_verb>},
    {"trigger", "Fire a scheduled member now", define_member,
     invoke<read_member_args, trigger_verb>},
    {"reset-timer", "Restart a resettable schedule's clock", define_member,
     invoke<read_member_args, reset_timer_verb>},
    {"cancel", "Cancel a run, or one member of it", define_cancel,
     invoke<read_cancel_args, cancel_verb>},
    {"interrupt", "Redirect a member's in-flight turn instead of ending it", define_interrupt,
     invoke<read_interrupt_args, interrupt_verb>},
    {"history", "List past runs, or show one record", define_history,
     invoke<read_history_args, history_verb>},
    {"health", "Per-identity binding, utilization, and reset, read from bridlewick data",
     define_health, invoke<read_health_args, health_verb>},
    {"smoke", "Spend one real harness turn in a throwaway directory", define_smoke,
     invoke<read_smoke_args, smoke_verb>},
    {"sweep",
     "Delete finished runs' directories (records, events, reports) and dead scratch older than "
     "--min-age-hours",
     define_sweep, invoke<read_sweep_args, sweep_verb>},
    {"persona", "Scaffold or check a persona", define_persona,
     invoke<read_persona_args, persona_verb>},
};

}  // namespace

std::optional<base::cmdline::ParserExit> version_alone(std::span<const char* const> argv) {
  return base::cmdline::version_alone(argv, kProgramName, TESSALOOM_VERSION);
}

CommandSpec build_cli_command() {
  CommandSpec root = base::cmdline::command(std::string(kProgramName), std::string(kAbout))
                         .with_version(TESSALOOM_VERSION)
                         .requires_subcommand();
  root.subcommands.reserve(std::size(kVerbs));
  for (const Verb& verb : kVerbs) {
    root.subcommands.push_back(
        verb.define(base::cmdline::command(std::string(verb.name), std::string(verb.about))));
  }
  return root;
}

std::expected<Invocation, CliReadError> parse_cli_command(const Matches& matches) {
  const Matches* chosen = matches.subcommand.get();
  if (chosen == nullptr) {
    return std::unexpected(CliReadError{{}, "a subcommand is required but one was not provided"});
  }
  for (const Verb& verb : kVerbs) {
    if (verb.name != chosen->name) continue;
    auto command = verb.read(*chosen);
    if (!command) return std::unexpected(CliReadError{{chosen->name}, std::move(command.error())});
    return std::move(*command);
  }
  return std::unexpected(CliReadError{{}, unrecognized_subcommand(chosen->name)});
}

}  // namespace tessaloom
