#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "app/program/app_error.hpp"
#include "app/cli/verb.hpp"
#include "app/program/env_snapshot.hpp"

namespace tessaloom {

struct HistoryShow {
  std::string id;

  bool operator==(const HistoryShow&) const = default;
};

using HistoryCommand = std::variant<HistoryShow>;

// `history [RUN]` and `history show ID`.
struct HistoryArgs {
  std::optional<std::string> run;  // absent: every run
  std::optional<HistoryCommand> command;

  bool operator==(const HistoryArgs&) const = default;
};

base::cmdline::CommandSpec define_history(base::cmdline::CommandSpec command);
ReadResult<HistoryArgs> read_history_args(const base::cmdline::Matches& matches);
VerbResult history_verb(const HistoryArgs& args, const VerbContext& context);

// `history [RUN]`: one line "{run id}\t{exit code or running}\t{graph name}" per run, newest
// first; `history show ID`: the run's record as pretty JSON.
AppResult<std::uint32_t> history_command(const HistoryArgs& args, const EnvSnapshot& env,
                                         std::ostream& out);

}  // namespace tessaloom
