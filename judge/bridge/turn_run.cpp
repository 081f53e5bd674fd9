// Plain `bridlewick` turns: the child run with its prompt as the request, the report parsed and
// read, or the same turn through the driver's in-process run entry; and the child's call that the
// streamed turn shares.
#include "judge/bridge/turn_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "base/error/try.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "driver/io/turn/turn_context.hpp"
#include "judge/bridge/bridge_state.hpp"
#include "judge/bridge/turn_outcome.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// A child that must end is sent SIGTERM alone, which is its own Ctrl-C: it gives its tool the
// driver's clean-up grace, ends what the turn left and reports. It has that grace and 2 s more
// before SIGKILL reaches its whole group, so that a harness which ignored the signal does not
// outlive the turn, and a tool that cleans up is not killed half-way.
constexpr base::StopSteps kBridlewickStopSteps{.term_grace = bridlewick::kCancelGrace + 2000ms,
                                               .term_child_only = true};

// Steps shared by both paths once a `TurnReport` exists. A plain turn is taken from a report
// that reads, whatever the driver's verdict, but for a worker's turn whose session was not kept:
// that fails, with what the driver said of it (`driver_words`).
std::expected<TurnReport, ProviderError> settle(
    BridlewickProvider& provider, std::string_view role,
    const std::optional<PostureRecord>& posture, TurnReport report,
    const std::function<ProviderError(ProviderError)>& driver_words) {
  record_turn_outcome(provider, role, posture, report);
  if (report.failure) return std::unexpected(std::move(*report.failure));
  if (auto lost = session_not_kept(role, report)) {
    return std::unexpected(driver_words(std::move(*lost)));
  }
  return report;
}

std::expected<TurnReport, ProviderError> run_in_process(BridlewickProvider& provider,
                                                        std::string_view role,
                                                        const std::optional<PostureRecord>& posture,
                                                        const TurnSettings& settings) {
  auto outcome = bridlewick::run_harnesses(build_bridlewick_request(settings),
                                           bridlewick::RunContext{}, nullptr);
  if (!outcome)
    return std::unexpected(convert_run_error(role, bridlewick::fmt_driver_error(outcome.error())));
  const std::optional<std::string> failure_text = outcome->failure_text;
  return settle(
      provider, role, posture, BASE_TRY(convert_run_outcome(role, std::move(outcome->report))),
      [&](ProviderError error) { return append_run_failure(std::move(error), failure_text); });
}

}  // namespace

std::string report_limit_text() {
  return output_limit_text("bridlewick", "report");
}

ProviderChildCall bridlewick_call(std::string_view role, const std::string& program,
                                  std::vector<std::string> args, std::string prompt) {
  ProviderChildCall call{.role = role, .judge_side = role != "respond"};
  call.command.program = program;
  call.command.args = std::move(args);
  call.request = std::move(prompt);
  call.stop_steps = kBridlewickStopSteps;
  call.words = ChildRunWords{
      .start_failed =
          [role = std::string(role), program](const base::FsError& error) {
            return role_failure(
                role,
                fmt::format("could not run `{}`: {}. Is bridlewick installed and on PATH?", program,
                            error.text),
                ProviderFailureKind::Spawn);
          },
      .no_input = "could not open bridlewick stdin",
      .request_failed = "could not write prompt: ",
      .unfinished = "bridlewick did not complete: ",
      .over_limit = report_limit_text(),
  };
  return call;
}

void attach_spawn_hook(BridlewickProvider& provider, std::shared_ptr<SpawnHook> hook) {
  provider.spawn.hook = std::move(hook);
  if (!provider.executable) provider.executable = std::string(kBridlewickExecutable);
}

std::expected<TurnReport, ProviderError> run_bridlewick_turn(
    BridlewickProvider& provider, std::string_view role,
    const std::optional<PostureRecord>& posture, const TurnSettings& settings) {
  if (!provider.executable) return run_in_process(provider, role, posture, settings);

  const ProviderChildEnd ended = BASE_TRY(run_provider_child(
      provider.spawn, bridlewick_call(role, *provider.executable, build_bridlewick_argv(settings),
                                      settings.prompt)));
  const bool exited_zero = ended.exited_zero();
  auto exit_error = [&] { return describe_exit(role, ended.raw_status, ended.stderr_bytes); };

  // Copied only when some byte has to be replaced: a report may be tens of mebibytes.
  std::string repaired;
  if (!base::is_valid_utf8(ended.stdout_bytes)) repaired = base::utf8_lossy(ended.stdout_bytes);
  const std::string_view trimmed = base::trim_white_space(
      repaired.empty() ? std::string_view(ended.stdout_bytes) : std::string_view(repaired));
  auto value = base::parse_json(trimmed);
  if (!value) {
    if (!exited_zero) return std::unexpected(exit_error());
    return std::unexpected(ProviderError::unreadable_answer(
        std::string(role), fmt::format("bridlewick report was not valid JSON: {}; got: {}",
                                       value.error().render(), quote_output(trimmed))));
  }
  auto report = read_turn_report(role, *value);
  if (!report) {
    if (!exited_zero) return std::unexpected(exit_error());
    return std::unexpected(std::move(report.error()));
  }
  return settle(provider, role, posture, std::move(*report), [&](ProviderError error) {
    return append_bridlewick_stderr(std::move(error), ended.stderr_bytes);
  });
}

}  // namespace vantorel
