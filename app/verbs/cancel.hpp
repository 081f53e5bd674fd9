#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/program/app_error.hpp"
#include "app/cli/verb.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

// `cancel RUN [MEMBER] [--kill]`.
struct CancelArgs {
  std::string run;
  std::optional<std::string> member;  // absent: the whole run
  bool kill = false;

  bool operator==(const CancelArgs&) const = default;
};

base::cmdline::CommandSpec define_cancel(base::cmdline::CommandSpec command);
ReadResult<CancelArgs> read_cancel_args(const base::cmdline::Matches& matches);
VerbResult cancel_verb(const CancelArgs& args, const VerbContext& context);

// `cancel RUN [MEMBER] [--kill]`: writes the stop signal of the run or member (and with --kill
// ends their marked processes), then prints "{run}: cancelled[ member {m}][, {n} process(es)
// signalled]"; of a member whose end is recorded it writes nothing and prints "{run}: member {m}
// already ended ({how}), nothing left to cancel[, ...]".
AppResult<std::uint32_t> cancel_command(const CancelArgs& args, const EnvSnapshot& env,
                                        std::ostream& out);

}  // namespace tessaloom
