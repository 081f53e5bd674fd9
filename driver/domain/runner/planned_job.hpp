#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "driver/domain/config/config_enums.hpp"
#include "driver/domain/runner/turn_spend.hpp"
#include "driver/domain/turn/run_result.hpp"

namespace bridlewick {

struct HarnessDescriptor;

// A job that can run: its executable, optional prompt (a batch's own) and model, descriptor,
// the index of its TurnJob and TurnSpec in the run's lists, its output format, and the native
// session its turn starts in (what its usage is counted from).
struct RunnableJob {
  std::string executable;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  const HarnessDescriptor* descriptor = nullptr;
  std::size_t turn_index = 0;
  OutputFormat output_format = OutputFormat::Text;
  SessionStart session;
  // The session the tool runs under by the name its caller gave it (a tool that prints none):
  // the turn's session id once the turn has answered.
  std::optional<std::string> named_session;
};

// One entry of the job list the run modes receive: a finished result (a dry run's planned
// job, or one skipped for a missing executable or credentials) or a runnable turn. The
// identity of each job travels beside the list.
using PlannedJob = std::variant<RunResult, RunnableJob>;

}  // namespace bridlewick
