/*
 * Prints what the run store holds, either one record as JSON or a tab-separated list of runs.
 * history_command resolves the runs directory once and hands it to show_run when a subcommand is
 * given, otherwise to list_history.
 */
#include "app/verbs/history.hpp"

#include <fmt/format.h>

#include <variant>

#include "app/paths/program_paths.hpp"
#include "base/record/record_messages.hpp"
#include "app/run/record.hpp"
#include "app/run/record_store.hpp"

namespace tessaloom {
namespace {

AppResult<std::uint32_t> show_run(const HistoryShow& show, const std::filesystem::path& runs_dir,
                                  std::ostream& out) {
  auto record = load_run_record(runs_dir, show.id);
  if (!record) return std::unexpected(std::move(record.error()));
  out << render_run_record(*record) << '\n' << std::flush;
  return 0u;
}

AppResult<std::uint32_t> list_history(const std::optional<std::string>& run,
                                      const std::filesystem::path& runs_dir, std::ostream& out) {
  auto records = list_runs(runs_dir);
  // A named run must match the whole id, and no match is an error. Without a name, an empty store
  // prints nothing and still gives 0.
  if (run) {
    std::erase_if(records, [&](const Record& r) { return r.run_id.value != *run; });
    if (records.empty()) {
      return std::unexpected(
          AppError::config(fmt::format("no run {}", base::quote_debug_text(*run))));
    }
  }
  std::string lines;
  for (const auto& record : records) {
    // This tests whether a code is present, not its value: a run that ended with 0 shows "0", and
    // one without a code shows "running".
    const std::string status =
        record.exit_code ? fmt::format("{}", *record.exit_code) : std::string("running");
    lines += fmt::format("{}\t{}\t{}\n", record.run_id.value, status, record.name);
  }
  out << lines << std::flush;
  return 0u;
}

}  // namespace

AppResult<std::uint32_t> history_command(const HistoryArgs& args, const EnvSnapshot& env,
                                         std::ostream& out) {
  const auto runs_dir = resolve_runs_dir(env);
  if (args.command) {
    return std::visit([&](const HistoryShow& show) { return show_run(show, runs_dir, out); },
                      *args.command);
  }
  return list_history(args.run, runs_dir, out);
}

}  // namespace tessaloom
