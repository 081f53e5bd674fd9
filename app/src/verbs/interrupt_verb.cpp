/*
 * Carries out the interrupt command from its arguments to its exit code. run_interrupt_verb checks
 * the member name, the redirection text and the run id, lets interrupt_member make the request,
 * and passes the outcome to report_interrupt_outcome. That function writes one event envelope and
 * maps the outcome to a code, except for a refused input, which becomes an error with no envelope.
 */
#include "app/verbs/interrupt_verb.hpp"

#include <unistd.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/event/emitter.hpp"
#include "app/event/event_kind.hpp"
#include "app/event/output_writer.hpp"
#include "base/fs/fd_io.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "app/graph/graph_validation.hpp"
#include "app/paths/program_paths.hpp"
#include "bus/redact/secret_values.hpp"
#include "app/run/run_id.hpp"
#include "base/text/utf8.hpp"
#include "app/verbs/interrupt_member.hpp"

namespace tessaloom {
namespace {

// Gathers the call operators of several lambdas into one object, so std::visit picks the handler
// by the type of the alternative. An alternative that no handler accepts fails to compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

// The redirection text, from `--input` or the file of `--input-file`, or nothing.
AppResult<std::optional<std::string>> redirect_text(const InterruptArgs& args) {
  // Both options together are refused, even if they hold the same text, so neither silently wins.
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
  // This covers text from a file as well, so an empty file is refused too. A missing text passes
  // and means a plain stop; text that passes is returned untrimmed.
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
  // Returning before the emitter exists is what keeps a refused input from printing an envelope.
  // The InputRefused handler below is still needed, because std::visit must cover each
  // alternative.
  if (const auto* refused = std::get_if<interrupt_outcome::InputRefused>(&outcome)) {
    return std::unexpected(AppError::config(fmt::format("--input: {}", refused->text)));
  }
  // The reason stays empty only for Delivered. That makes it the source of `delivered` in the
  // payload, and makes `*reason` valid for the error line at the end.
  std::optional<std::string> reason = std::visit(
      Overloaded{
          [](const interrupt_outcome::Delivered&) { return std::optional<std::string>{}; },
          [](const interrupt_outcome::NotDelivered& o) { return std::optional(o.text); },
          [](const interrupt_outcome::Failed& o) { return std::optional(o.text); },
          [](const interrupt_outcome::InputRefused& o) { return std::optional(o.text); },
      },
      outcome);

  // An emitter of its own for this one event: standard output only, numbered from 1, nothing
  // filtered, the process environment's secrets redacted.
  TeeWriter writer(std::nullopt, std::make_unique<FdOutputWriter>(out_fd));
  // Run "r1" interrupted from process 77 gets the stream id "r1-interrupt-77", so the envelope
  // does not pass for one of the run's own events.
  EventEmitter emitter = new_event_emitter(fmt::format("{}-interrupt-{}", run_id, ::getpid()),
                                           std::move(writer), quillmere::collect_env_secrets());
  Labels labels;
  labels.run_id = std::string(run_id);
  labels.member = std::string(member);
  emitter = scope_emitter_to_member(emitter, std::move(labels));

  base::Json payload = base::Json::object();
  payload["member"] = emitter.labels.member.value_or("");
  payload["delivered"] = !reason.has_value();
  payload["input_bytes"] = static_cast<std::uint64_t>(input_bytes);
  if (reason) payload["reason"] = *reason;
  emit_event(emitter, EventKind::TurnInterrupted, std::move(payload));

  // With InputRefused already returned above, only Failed gets past these two tests. The result of
  // writing its error line is ignored, so the code is 1 even if that write fails.
  if (std::holds_alternative<interrupt_outcome::Delivered>(outcome)) return 0;
  if (std::holds_alternative<interrupt_outcome::NotDelivered>(outcome)) return 3;
  (void)base::write_all(err_fd, fmt::format("tessaloom: {}: could not interrupt member {}: {}\n",
                                            run_id, member, *reason));
  return 1;
}

AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env,
                                            int out_fd, int err_fd) {
  // These checks come before the store is read or the driver started, as interrupt_member expects
  // a checked run id and member name and no blank input.
  auto member = check_member_name(args.member);
  if (!member) return std::unexpected(std::move(member.error()));
  auto input = redirect_text(args);
  if (!input) return std::unexpected(std::move(input.error()));
  auto run_id = check_run_id(args.run);
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  const auto runs_dir = resolve_runs_dir(env);
  const std::string program = resolve_harness_program(env);

  auto outcome = interrupt_member(runs_dir, *run_id, *member, *input, program);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // `*input` is the inner optional, empty when no redirection was given. The count is in bytes,
  // not characters: "né" in UTF-8 counts as 3. Since blank text was refused earlier, 0 means a
  // plain stop.
  return report_interrupt_outcome(*outcome, args.run, *member, *input ? (*input)->size() : 0,
                                  out_fd, err_fd);
}

AppResult<std::uint32_t> run_interrupt_verb(const InterruptArgs& args, const EnvSnapshot& env) {
  return run_interrupt_verb(args, env, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace tessaloom
