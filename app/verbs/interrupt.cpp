// The `interrupt` verb: finds the run's member and its live turn, asks the harness driver to
// stop or redirect it, and reports the outcome as one turn-interrupted envelope.
#include "app/verbs/interrupt.hpp"

#include <unistd.h>

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/event/envelope.hpp"
#include "app/event/output_writer.hpp"
#include "app/event/payloads.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "app/program/exit_codes.hpp"
#include "app/runstore/control_record.hpp"
#include "app/runstore/record_store.hpp"
#include "app/runstore/run_id.hpp"
#include "app/verbs/interrupt_request.hpp"
#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "base/variant/overloaded.hpp"
#include "bus/redact/secret_values.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::Matches;
using base::cmdline::option;
using base::cmdline::positional;

// The first argument of each option is the key that read_interrupt_args looks up, so the two must
// change together. Both options are accepted side by side here; redirect_text refuses the pair.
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

// Only collects the text: the input file is kept as a path and not opened until redirect_text
// runs, and the names are checked in run_interrupt_verb.
ReadResult<InterruptArgs> read_interrupt_args(const Matches& matches) {
  auto run = BASE_TRY(read_required_text(matches, "run"));
  auto member = BASE_TRY(read_required_text(matches, "member"));
  return InterruptArgs{std::move(run), std::move(member), read_optional_text(matches, "input"),
                       read_optional_path(matches, "input_file")};
}

VerbResult interrupt_verb(const InterruptArgs& args, const VerbContext& context) {
  // The verb answers on the process's own descriptors: its envelope is written whole, never
  // through the stream buffers.
  return run_interrupt_verb(args, context.env);
}

AppResult<InterruptOutcome> interrupt_member(const std::filesystem::path& runs_dir,
                                             const RunId& run_id, std::string_view member,
                                             const std::optional<std::string>& input,
                                             std::string_view program) {
  auto record = BASE_TRY(load_run_record(runs_dir, run_id.str()));
  // Must come before the path is built: the member name becomes a directory name below, and this
  // ties it to a member that the record knows.
  BASE_TRY_VOID(check_record_member(record, member));
  // The directory the record was read from: the store refuses a record whose run id differs
  // from its directory's name, so the record's id names that same directory.
  const std::filesystem::path member_dir =
      runs_dir / record.run_id.str() / "members" / std::string(member);
  auto control = read_turn_control(member_dir);
  // A control record that cannot be read is an outcome and not an error, so the caller still gets
  // an envelope, with the read error as its reason.
  if (!control) return interrupt_outcome::NotDelivered{std::move(control.error())};
  if (const auto* unavailable = std::get_if<turn::Unavailable>(&control->turn)) {
    return interrupt_outcome::NotDelivered{unavailable->reason};
  }
  // An exit code means the whole run is over; an entry in members means this one has settled while
  // the run may go on. The test comes before the turn is used, so that a control record still
  // showing an open turn does not send a request for a settled member.
  if (record.exit_code || record.members.contains(std::string(member))) {
    return interrupt_outcome::NotDelivered{"the member has already settled, so its turn is over"};
  }
  // Past this point the turn has to be Open: std::get below throws on any other alternative, so a
  // new kind of turn needs its own return above.
  if (std::holds_alternative<turn::BetweenTurns>(control->turn)) {
    return interrupt_outcome::NotDelivered{
        "the member is between turns: no worker turn is running for the request to reach (none "
        "has started yet, or the last one ended and the next waits for its supervisor)"};
  }
  InterruptOutcome outcome =
      request_interrupt(program, std::get<turn::Open>(control->turn).address, input);
  // Points into outcome itself, so setting the effect changes what is returned. With a redirection
  // the effect stays as request_interrupt left it, because the text below describes a conversation
  // that ends.
  auto* delivered = std::get_if<interrupt_outcome::Delivered>(&outcome);
  if (delivered != nullptr && !input) {
    // A record of an older build keeps no schedules: its member is taken as unscheduled.
    const bool scheduled = record.schedules && record.schedules->contains(std::string(member));
    delivered->effect = stop_effect_text(scheduled);
  }
  return outcome;
}

// Gives one clause for any member and joins a second with a semicolon for a scheduled one. It ends
// without a full stop in both cases, so keep that when adding to it.
std::string stop_effect_text(bool scheduled) {
  std::string text(
      "the turn stopped, and the member's conversation ends with it: the member dies `cancelled` "
      "(rule `signalled`), its report holding the conversation as far as it went");
  if (scheduled) {
    text +=
        "; its schedule fires it no more, and a `trigger` or `reset-timer` of it is refused "
        "as it has ended";
  }
  return text;
}

namespace {

// The redirection text, from `--input` or the file of `--input-file`, or nothing.
AppResult<std::optional<std::string>> redirect_text(const InterruptArgs& args) {
  // Tests presence, not content, and comes before the file is read: giving both options is refused
  // even when the text is empty or the file does not exist.
  if (args.input && args.input_file) {
    return std::unexpected(
        AppError::config("--input and --input-file both name the redirection; give at most one"));
  }
  std::optional<std::string> text = args.input;
  if (args.input_file) {
    auto read = base::read_file_utf8(*args.input_file);
    if (!read) {
      return std::unexpected(
          AppError::config(fmt::format("cannot read --input-file {}: {}",
                                       base::path_text(*args.input_file), read.error().text)));
    }
    text = std::move(*read);
  }
  // Covers text from either source. No text at all means a plain stop, while blank text, such as
  // two spaces, is refused, so a redirection that came out empty by mistake does not quietly stop
  // the turn.
  if (text && base::is_blank(*text)) {
    return std::unexpected(AppError::config(
        "--input is blank, so it would redirect the turn at nothing; send no --input to only "
        "stop it"));
  }
  return text;
}

}  // namespace

AppResult<std::uint32_t> report_interrupt_outcome(const InterruptOutcome& outcome,
                                                  std::string_view run_id, std::string_view member,
                                                  std::size_t input_bytes, int out_fd, int err_fd) {
  // Leaves before an emitter exists, so a refused input prints no envelope and surfaces as a
  // configuration error.
  if (const auto* refused = std::get_if<interrupt_outcome::InputRefused>(&outcome)) {
    return std::unexpected(AppError::config(fmt::format("--input: {}", refused->text)));
  }
  const auto* delivered = std::get_if<interrupt_outcome::Delivered>(&outcome);
  // The reason is empty for Delivered alone, and the envelope's delivered flag is derived from
  // that. The InputRefused case has already returned, but std::visit needs a handler for each
  // alternative to compile.
  std::optional<std::string> reason = std::visit(
      base::Overloaded{
          [](const interrupt_outcome::Delivered&) { return std::optional<std::string>{}; },
          [](const interrupt_outcome::NotDelivered& o) { return std::optional(o.text); },
          [](const interrupt_outcome::Failed& o) { return std::optional(o.text); },
          [](const interrupt_outcome::InputRefused& o) { return std::optional(o.text); },
      },
      outcome);

  // An emitter of its own for this one event: standard output only, numbered from 1, nothing
  // filtered, the process environment's secrets redacted.
  TeeWriter writer(std::nullopt, std::make_unique<FdOutputWriter>(out_fd));
  // The process id keeps the streams of two interrupts running at once on the same run apart: run
  // "r1" from process 4120 reports on "r1-interrupt-4120".
  EventEmitter emitter = new_event_emitter(fmt::format("{}-interrupt-{}", run_id, ::getpid()),
                                           std::move(writer), quillmere::collect_env_secrets());
  Labels labels;
  labels.run_id = std::string(run_id);
  labels.member = std::string(member);
  emitter = scope_emitter_to_member(emitter, std::move(labels));

  // The values are positional: member, delivered flag, input size, reason, effect. A plain stop
  // that got through carries true, 0, no reason and the effect text; one that found no live turn
  // carries false, 0, the reason and no effect.
  emit_event(emitter, EventKind::TurnInterrupted,
             interruption_to_value({emitter.labels.member.value_or(""), !reason.has_value(),
                                    static_cast<std::uint64_t>(input_bytes), reason,
                                    delivered != nullptr ? delivered->effect : std::nullopt}));

  // The envelope is already out by now, so Delivered, NotDelivered and Failed each report one
  // event and differ only in the exit code. What passes both tests is Failed, which always has a
  // reason, so the dereference below holds.
  if (std::holds_alternative<interrupt_outcome::Delivered>(outcome)) return kExitDone;
  if (std::holds_alternative<interrupt_outcome::NotDelivered>(outcome)) return kExitNotDelivered;
  // The reason may quote the harness's own words: shown on the terminal, never obeyed by it.
  (void)base::write_all(
      err_fd, fmt::format("tessaloom: {}\n",
                          base::visible_controls(fmt::format(
                              "{}: could not interrupt member {}: {}", run_id, member, *reason))));
  // The result of writing the message is dropped on purpose: a standard error that cannot be
  // written to does not change the status.
  return kExitFailed;
}

// The member name, the redirection and the run id are all checked before interrupt_member is
// called, so a bad argument touches neither the run store nor the driver. When several are wrong,
// the first in this order is the one reported.
AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env,
                                            int out_fd, int err_fd) {
  auto member = BASE_TRY(check_member_name(args.member));
  auto input = BASE_TRY(redirect_text(args));
  auto run_id = BASE_TRY(check_run_id(args.run));
  const auto runs_dir = resolve_runs_dir(env);
  const std::string program = resolve_harness_program(env);

  // An error here is one of the run store's and returns without an envelope; each other result
  // goes on to be reported.
  auto outcome = BASE_TRY(interrupt_member(runs_dir, run_id, member, input, program));
  // The size is in bytes, not characters: "é" in UTF-8 counts as 2. A plain stop reports 0, which
  // no redirection can, since blank text was refused above.
  return report_interrupt_outcome(outcome, args.run, member, input ? (input)->size() : 0, out_fd,
                                  err_fd);
}

// Binds the descriptors of this process; a caller that wants the output elsewhere, such as in a
// pipe, uses the overload above.
AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env) {
  return run_interrupt_verb(args, env, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace tessaloom
