// The `trigger` and `reset-timer` verbs: both leave a schedule signal for a member's clock.
#include "app/verbs/trigger.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/runstore/run_id.hpp"
#include "app/runstore/signals.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

// Words fill the slots in the order declared here, so RUN has to come before MEMBER. The ids "run"
// and "member" are the keys read_member_args looks up; rename one and the other must follow.
CommandSpec define_member(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "The member within it").is_required());
}

ReadResult<MemberArgs> read_member_args(const Matches& matches) {
  auto run = BASE_TRY(read_required_text(matches, "run"));
  auto member = BASE_TRY(read_required_text(matches, "member"));
  return MemberArgs{std::move(run), std::move(member)};
}


// Both checks come before the write, so a malformed member name or run id returns its error
// without a signal being left. check_member_name gets the name alone, not the run, so it cannot
// tell whether that run has such a member.
AppResult<std::uint32_t> send_schedule_signal(std::string_view run, std::string_view member,
                                              const EnvSnapshot& env, ScheduleSignal kind,
                                              std::ostream& out) {
  BASE_TRY_VOID(check_member_name(member));
  auto id = BASE_TRY(check_run_id(run));
  const auto runs_dir = resolve_runs_dir(env);
  // Takes the id that check_run_id returned, not the raw argument.
  BASE_TRY_VOID(write_schedule_signal(runs_dir, id, member, kind));
  // Reached only once the signal is written, so the printed line confirms it.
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
