// The `history` verb: lists the runs of the run store, or shows one run's record.
#include "app/verbs/history.hpp"

#include <fmt/format.h>

#include <variant>

#include "app/paths/program_paths.hpp"
#include "app/runstore/record.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_status.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/record/record_messages.hpp"
#include "base/text/quote.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::positional;

CommandSpec define_history(CommandSpec command) {
  return std::move(command)
      .args_exclude_subcommands()
      .arg(positional("run", "RUN", "The run whose records to list; omit for every run"))
      .subcommand(base::cmdline::command("show", "Show one record")
                      .arg(positional("id", "ID", "The record's id").is_required()));
}

ReadResult<HistoryArgs> read_history_args(const Matches& matches) {
  HistoryArgs args;
  args.run = read_optional_text(matches, "run");
  if (const Matches* form = matches.subcommand.get()) {
    if (form->name != "show") {
      return std::unexpected(unrecognized_subcommand(form->name));
    }
    auto id = BASE_TRY(read_required_text(*form, "id"));
    args.command = HistoryShow{std::move(id)};
  }
  return args;
}

namespace {

// The record as its file holds it. Until it has an exit code, the file alone cannot tell a run
// that goes on from one whose owner is gone, so the shown record then also carries "status",
// where the exit code stands once written.
std::string shown_record(const Record& record, const std::filesystem::path& run_dir) {
  if (record.exit_code) return render_run_record(record);
  base::Json file = record_to_json(record);
  base::Json shown = base::Json::object();
  for (auto& [key, value] : file.items()) {
    if (key == "members") shown["status"] = run_status(record, run_dir);
    shown[key] = std::move(value);
  }
  return base::to_pretty_json(shown);
}

AppResult<std::uint32_t> show_run(const HistoryShow& show, const std::filesystem::path& runs_dir,
                                  std::ostream& out) {
  auto record = BASE_TRY(load_run_record(runs_dir, show.id));
  // What the record holds is a document's or an agent's text: the terminal shows its controls.
  out << base::json_for_terminal(shown_record(record, runs_dir / record.run_id.value)) << '\n'
      << std::flush;
  return 0u;
}

AppResult<std::uint32_t> list_history(const std::optional<std::string>& run,
                                      const std::filesystem::path& runs_dir, std::ostream& out) {
  // One run is read alone: the rest of the store, however large, is never opened for it.
  std::vector<StoreEntry> entries;
  if (run) {
    auto entry = read_store_entry(runs_dir, *run);
    if (!entry) {
      return std::unexpected(
          AppError::config(fmt::format("no run {}", base::quote_debug_text(*run))));
    }
    entries.push_back(std::move(*entry));
  } else {
    entries = list_store_entries(runs_dir);
  }
  std::string lines;
  for (const auto& entry : entries) {
    // The name is the graph document's, the reason may quote the file: each shown on one line,
    // never obeyed by the terminal. A run whose record cannot be read is still a run.
    if (!entry.record) {
      lines +=
          fmt::format("{}\tunreadable\t{}\n", entry.dir_name,
                      base::visible_controls(entry.record.error(), base::VisibleLines::folded));
      continue;
    }
    const Record& record = *entry.record;
    lines += fmt::format("{}\t{}\t{}\n", record.run_id.value,
                         run_status(record, runs_dir / record.run_id.value),
                         base::visible_controls(record.name, base::VisibleLines::folded));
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

VerbResult history_verb(const HistoryArgs& args, const VerbContext& context) {
  return history_command(args, context.env, context.out);
}

}  // namespace tessaloom
