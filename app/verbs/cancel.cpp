// The `cancel` verb: stops a run or one member of it through their stop signals.
#include "app/verbs/cancel.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_status.hpp"
#include "app/runstore/signals.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::positional;

CommandSpec define_cancel(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "One member of it; omit to cancel the whole run"))
      .arg(flag("kill", "kill", "Terminate rather than asking the member to stop"));
}

ReadResult<CancelArgs> read_cancel_args(const Matches& matches) {
  auto run = BASE_TRY(read_required_text(matches, "run"));
  return CancelArgs{std::move(run), read_optional_text(matches, "member"),
                    matches.get_flag("kill")};
}

namespace {

// How the run was stopped when its store would not record the stop: " (CAUSE; its process PID was
// sent SIGTERM instead[ and has ended])", nothing when the stop file was written.
std::string coordinator_part(const std::optional<CoordinatorStop>& stop) {
  if (!stop) return {};
  return fmt::format(" ({}; its process {} was sent SIGTERM instead{})", stop->unrecorded,
                     stop->pid, stop->ended ? " and has ended" : "");
}

}  // namespace

AppResult<std::uint32_t> cancel_command(const CancelArgs& args, const EnvSnapshot& env,
                                        std::ostream& out) {
  if (args.member) {
    BASE_TRY_VOID(check_member_name(*args.member));
  }
  const auto runs_dir = resolve_runs_dir(env);
  auto record = BASE_TRY(load_run_record(runs_dir, args.run));
  if (args.member) {
    BASE_TRY_VOID(check_record_member(record, *args.member));
  }
  const auto run_dir = runs_dir / record.run_id.value;
  // A run that has ended, settled or not, has nothing left to cancel: only what it left behind
  // can still be running, and that is what `--kill` ends.
  const std::string for_member = args.member ? fmt::format(" for member {}", *args.member) : "";
  const auto kill_part = [&](const ProcessEnding& ending) {
    return args.kill ? ", " + process_ending_text(ending) : std::string();
  };
  std::string line;
  if (record.exit_code) {
    // Its end is recorded: no stop file is written for a run that can no longer read it.
    const ProcessEnding signalled =
        args.kill ? end_run_processes(run_dir, args.member) : ProcessEnding{};
    line = fmt::format("{}: already ended (exit {}), nothing left to cancel{}{}", args.run,
                       *record.exit_code, for_member, kill_part(signalled));
  } else {
    // Told before the stop signal is written, which is still written: should the owner's end be
    // misjudged, the run stops all the same.
    const bool abandoned = run_abandoned(record, run_dir);
    const CancelOutcome cancelled = BASE_TRY(cancel_run(run_dir, args.member, args.kill));
    const ProcessEnding& signalled = cancelled.ending;
    if (cancelled.member_ended) {
      // Its end is recorded: nothing was written for a member that can no longer read it.
      line = fmt::format("{}: member {} already ended ({}), nothing left to cancel{}", args.run,
                         *args.member, *cancelled.member_ended, kill_part(signalled));
    } else if (abandoned) {
      line = fmt::format("{}: {} (its owner is gone), nothing left to cancel{}{}", args.run,
                         kAbandonedStatus, for_member, kill_part(signalled));
    } else {
      line = fmt::format("{}: cancelled{}{}{}", args.run,
                         args.member ? fmt::format(" member {}", *args.member) : "",
                         coordinator_part(cancelled.coordinator), kill_part(signalled));
    }
  }
  out << line << '\n' << std::flush;
  return 0u;
}

VerbResult cancel_verb(const CancelArgs& args, const VerbContext& context) {
  return cancel_command(args, context.env, context.out);
}

}  // namespace tessaloom
