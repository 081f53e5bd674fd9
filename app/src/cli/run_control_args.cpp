// The arguments of cancel, interrupt and history.
#include "app/cli/verb_args.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::option;
using base::cmdline::positional;

// Positionals are filled in the order they are added: `cancel r1 m1` gives run `r1` and member
// `m1`, while `cancel r1` leaves the member empty and means the whole run.
CommandSpec define_cancel(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "One member of it; omit to cancel the whole run"))
      .arg(flag("kill", "kill", "Terminate rather than asking the member to stop"));
}

// Unlike cancel, the member is required here. The option is spelled `--input-file`, but its value
// is stored under the id `input_file`, which is the key the reader uses.
CommandSpec define_interrupt(CommandSpec command) {
  return std::move(command)
      .arg(positional("run", "RUN", "The run").is_required())
      .arg(positional("member", "MEMBER", "The member within it").is_required())
      .arg(option("input", "input", "INPUT",
                  "What the turn should do instead, delivered with the stop as one operation. "
                  "Omit to only stop the turn"))
      .arg(option("input_file", "input-file", "INPUT_FILE",
                  "Read that redirection from a file instead")
               .path());
}

CommandSpec define_history(CommandSpec command) {
  return std::move(command)
      .args_exclude_subcommands()
      .arg(positional("run", "RUN", "The run whose records to list; omit for every run"))
      .subcommand(base::cmdline::command("show", "Show one record")
                      .arg(positional("id", "ID", "The record's id").is_required()));
}

ReadResult<CancelArgs> read_cancel_args(const Matches& matches) {
  auto run = read_required_text(matches, "run");
  if (!run) return std::unexpected(run.error());
  // The member stays optional in the record, so the difference between one member and the whole
  // run reaches the handler as a present or empty value.
  return CancelArgs{std::move(*run), read_optional_text(matches, "member"),
                    matches.get_flag("kill")};
}

ReadResult<InterruptArgs> read_interrupt_args(const Matches& matches) {
  auto run = read_required_text(matches, "run");
  if (!run) return std::unexpected(run.error());
  auto member = read_required_text(matches, "member");
  if (!member) return std::unexpected(member.error());
  // The text and the file path are handed on separately and the file is not opened here. With both
  // empty, the turn is only stopped.
  return InterruptArgs{std::move(*run), std::move(*member), read_optional_text(matches, "input"),
                       read_optional_path(matches, "input_file")};
}

// The record covers three uses: plain `history` leaves both fields empty, `history r1` sets the
// run, and `history show x` sets the command to a `HistoryShow` with id `x`.
ReadResult<HistoryArgs> read_history_args(const Matches& matches) {
  HistoryArgs args;
  args.run = read_optional_text(matches, "run");
  if (const Matches* form = matches.subcommand.get()) {
    if (form->name != "show") {
      return std::unexpected("the subcommand '" + form->name + "' wasn't recognized");
    }
    // The id belongs to the nested `show` form, so it is read from that form's matches.
    auto id = read_required_text(*form, "id");
    if (!id) return std::unexpected(id.error());
    args.command = HistoryShow{std::move(*id)};
  }
  return args;
}

}  // namespace tessaloom
