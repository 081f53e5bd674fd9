// The `sweep` subcommand: the two scratch families from the environment, one wall-clock reading
// for every age, and the report in the chosen format.
#include "app/verbs/sweep.hpp"

#include <chrono>
#include <ostream>

#include "app/maintenance/sweep_report.hpp"
#include "app/maintenance/sweep_scratch.hpp"
#include "app/paths/program_paths.hpp"
#include "base/text/quote.hpp"

namespace tessaloom {

VerbResult sweep_verb(const SweepArgs& args, const VerbContext& context) {
  const FamilyEntry families[] = {
      {ScratchFamily::Runs, resolve_runs_dir(context.env), false},
      {ScratchFamily::Temp, resolve_temp_dir(context.env), true},
  };
  const auto now = std::chrono::system_clock::now();
  const auto findings = sweep_scratch(families, !args.dry_run, args.min_age_hours, now);
  if (args.format == RenderFormat::Json) {
    context.out << base::json_for_terminal(sweep_report_json(build_sweep_report(findings))) << '\n';
  } else {
    for (const auto& line : render_sweep_text(findings)) context.out << line << '\n';
  }
  context.out.flush();
  return 0u;
}

}  // namespace tessaloom
