#include "app/verbs/trigger.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/run/run_id.hpp"
#include "app/run/signals_control.hpp"

namespace tessaloom {

AppResult<std::uint32_t> send_schedule_signal(std::string_view run, std::string_view member,
                                              const EnvSnapshot& env, ScheduleSignal kind,
                                              std::ostream& out) {
  if (auto name = check_member_name(member); !name) return std::unexpected(name.error());
  auto id = check_run_id(run);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto runs_dir = resolve_runs_dir(env);
  if (auto written = write_schedule_signal(runs_dir, *id, member, kind); !written) {
    return std::unexpected(std::move(written.error()));
  }
  out << fmt::format("{}: {} {}\n", run, member, schedule_signal_word(kind)) << std::flush;
  return 0u;
}

}  // namespace tessaloom
