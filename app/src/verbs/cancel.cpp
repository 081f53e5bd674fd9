/*
 * Carries out the cancel verb. The member name, the run's record and the member's place in it are
 * checked in that order, all before cancel_run writes anything, so a refused command leaves no
 * stop file.
 */
#include "app/verbs/cancel.hpp"

#include <fmt/format.h>

#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/run/record_store.hpp"
#include "app/run/signals_control.hpp"

namespace tessaloom {

AppResult<std::uint32_t> cancel_command(const CancelArgs& args, const EnvSnapshot& env,
                                        std::ostream& out) {
  if (args.member) {
    if (auto name = check_member_name(*args.member); !name) return std::unexpected(name.error());
  }
  const auto runs_dir = resolve_runs_dir(env);
  auto record = load_run_record(runs_dir, args.run);
  if (!record) return std::unexpected(std::move(record.error()));
  if (args.member) {
    if (auto known = check_record_member(*record, *args.member); !known) {
      return std::unexpected(std::move(known.error()));
    }
  }
  auto signalled =
      cancel_run(runs_dir / record->run_id.value, record->run_id, args.member, args.kill);
  if (!signalled) return std::unexpected(std::move(signalled.error()));
  const std::string member_part = args.member ? fmt::format(" member {}", *args.member) : "";
  // Shown only with kill, since the count is a plain 0 without it. Run `r1`, member `dev` and two
  // processes print `r1: cancelled member dev, 2 process(es) signalled`.
  const std::string kill_part =
      args.kill ? fmt::format(", {} process(es) signalled", *signalled) : "";
  out << fmt::format("{}: cancelled{}{}\n", args.run, member_part, kill_part) << std::flush;
  return 0u;
}

}  // namespace tessaloom
