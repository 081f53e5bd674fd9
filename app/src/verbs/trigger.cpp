// The `trigger` and `reset-timer` verbs: both leave a schedule signal for a member's clock.
#include "app/verbs/trigger.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/run/run_id.hpp"
#include "app/run/signals_control.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

// Both positionals are required, and their ids "run" and "member" are the keys read_member_args
// looks up, so a rename has to be made in both functions.
CommandSpec define_member(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "The member within it").is_required());
}

// Reads the run before the member, so when both fail the error for the run is the one returned.
// The form of the two texts is checked later, in send_schedule_signal.
ReadResult<MemberArgs> read_member_args(const Matches& matches) {
  auto run = read_required_text(matches, "run");
  if (!run) return std::unexpected(run.error());
  auto member = read_required_text(matches, "member");
  if (!member) return std::unexpected(member.error());
  return MemberArgs{std::move(*run), std::move(*member)};
}


AppResult<std::uint32_t> send_schedule_signal(std::string_view run, std::string_view member,
                                              const EnvSnapshot& env, ScheduleSignal kind,
                                              std::ostream& out) {
  // Both checks come before anything is written, so a bad member name or run id leaves no signal
  // behind. When both are bad, the member name's error is the one reported.
  if (auto name = check_member_name(member); !name) return std::unexpected(name.error());
  auto id = check_run_id(run);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto runs_dir = resolve_runs_dir(env);
  if (auto written = write_schedule_signal(runs_dir, *id, member, kind); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Reached only once the signal has been written. It prints the run as the caller gave it, not
  // the checked id.
  out << fmt::format("{}: {} {}\n", run, member, schedule_signal_word(kind)) << std::flush;
  return 0u;
}

VerbResult trigger_verb(const MemberArgs& args, const VerbContext& context) {
  return send_schedule_signal(args.run, args.member, context.env, ScheduleSignal::Trigger,
                              context.out);
}

VerbResult reset_timer_verb(const MemberArgs& args, const VerbContext& context) {
  return send_schedule_signal(args.run, args.member, context.env, ScheduleSignal::Reset,
                              context.out);
}

}  // namespace tessaloom
