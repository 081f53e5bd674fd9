#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "app/cli/verb.hpp"
#include "app/runstore/signals.hpp"

namespace tessaloom {

// The member of a run that `trigger` and `reset-timer` address.
struct MemberArgs {
  std::string run;
  std::string member;

  bool operator==(const MemberArgs&) const = default;
};

base::cmdline::CommandSpec define_member(base::cmdline::CommandSpec command);
ReadResult<MemberArgs> read_member_args(const base::cmdline::Matches& matches);

// `trigger RUN MEMBER` and `reset-timer RUN MEMBER`.
VerbResult trigger_verb(const MemberArgs& args, const VerbContext& context);
VerbResult reset_timer_verb(const MemberArgs& args, const VerbContext& context);

// The front of `trigger` and `reset-timer`: checks the member name and the run id, writes the
// member's trigger or reset file and prints "{run}: {member} {trigger|reset}".
AppResult<std::uint32_t> send_schedule_signal(std::string_view run, std::string_view member,
                                              const EnvSnapshot& env, ScheduleSignal kind,
                                              std::ostream& out);

}  // namespace tessaloom
