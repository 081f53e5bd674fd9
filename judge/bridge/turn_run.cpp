// Plain `bridlewick` turns: the child's prompt written while its output is drained, the report
// parsed and read, or the same turn through the driver's in-process run entry.
#include "judge/bridge/turn_run.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/streaming_child.hpp"
#include "base/text/utf8.hpp"
#include "driver/io/runner/run_harnesses.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/provider/provider_tree.hpp"

namespace vantorel {
namespace {

// Steps shared by both paths once a `TurnReport` exists.
std::expected<TurnReport, ProviderError> settle(BridlewickProvider& provider, std::string_view role,
                                                TurnReport report) {
  read_turn_outcome(provider, role, report);
  if (report.failure) return std::unexpected(std::move(*report.failure));
  return report;
}

std::expected<TurnReport, ProviderError> run_in_process(BridlewickProvider& provider,
                                                        std::string_view role,
                                                        const TurnSettings& settings) {
  auto outcome = bridlewick::run_harnesses(build_bridlewick_request(settings),
                                           bridlewick::RunContext{}, nullptr);
  if (!outcome)
    return std::unexpected(convert_run_error(role, bridlewick::fmt_driver_error(outcome.error())));
  auto report = convert_run_outcome(role, std::move(outcome->report));
  if (!report) return std::unexpected(std::move(report.error()));
  return settle(provider, role, std::move(*report));
}

}  // namespace

std::string report_limit_text() {
  return fmt::format("bridlewick printed more than {} MiB of report", kReportByteLimit >> 20);
}

std::expected<base::ChildProcess, ProviderError> spawn_bridlewick(BridlewickProvider& provider,
                                                                  std::string_view role,
                                                                  const std::string& program,
                                                                  std::vector<std::string> args) {
  base::ChildSpec command;
  command.program = program;
  command.args = std::move(args);
  command.stdin_mode = base::ChildStdio::pipe;
  command.stdout_mode = base::ChildStdio::pipe;
  command.stderr_mode = base::ChildStdio::pipe;
  return spawn_provider_child(
      provider.spawn, role, role != "respond", std::move(command), [&](const base::FsError& error) {
        return role_failure(
            role,
            fmt::format("could not run `{}`: {}. Is bridlewick installed and on PATH?", program,
                        error.text),
            ProviderFailureKind::Spawn);
      });
}

void attach_spawn_hook(BridlewickProvider& provider, std::shared_ptr<SpawnHook> hook) {
  provider.spawn.hook = std::move(hook);
  if (!provider.executable) provider.executable = std::string(kBridlewickExecutable);
}

std::expected<TurnReport, ProviderError> run_bridlewick_turn(BridlewickProvider& provider,
                                                             std::string_view role,
                                                             const TurnSettings& settings) {
  if (!provider.executable) return run_in_process(provider, role, settings);

  auto started =
      spawn_bridlewick(provider, role, *provider.executable, build_bridlewick_argv(settings));
  if (!started) return std::unexpected(std::move(started.error()));
  // Every return below drops the child, which kills its group and reaps it unless it was waited
  // for already.
  base::ChildProcess child = std::move(*started);
  if (!child.stdin_pipe().valid())
    return std::unexpected(role_failure(role, "could not open bridlewick stdin"));

  // The prompt is written inside the loop that drains both outputs, so a child that writes much
  // before it reads never stalls either side.
  auto exchanged = base::exchange_with_child(
      child, settings.prompt,
      base::ExchangeLimits{.output_cap = kReportByteLimit, .stdin_error_ends = true});
  if (!exchanged) {
    return std::unexpected(
        role_failure(role, "bridlewick did not complete: " + exchanged.error().text));
  }
  if (exchanged->stdin_error) {
    return std::unexpected(
        role_failure(role, "could not write prompt: " + exchanged->stdin_error->text));
  }
  auto status = child.wait();
  if (!status) {
    return std::unexpected(
        role_failure(role, "bridlewick did not complete: " + status.error().text));
  }
  const bool exited_zero = status->exited_with(0);
  const int raw_status = child.raw_status().value_or(0);
  auto exit_error = [&] {
    return describe_exit(role, raw_status, base::utf8_lossy(exchanged->stderr_bytes));
  };
  if (exchanged->stdout_cut) {
    if (!exited_zero) return std::unexpected(exit_error());
    return std::unexpected(role_failure(role, report_limit_text(), ProviderFailureKind::Protocol));
  }

  const std::string stdout_text = base::utf8_lossy(exchanged->stdout_bytes);
  const std::string_view trimmed = base::trim_white_space(stdout_text);
  auto value = base::parse_json(trimmed);
  if (!value) {
    if (!exited_zero) return std::unexpected(exit_error());
    return std::unexpected(
        role_failure(role,
                     fmt::format("bridlewick report was not valid JSON: {}; got: {}",
                                 value.error().render(), trimmed),
                     ProviderFailureKind::Protocol));
  }
  auto report = read_turn_report(role, *value);
  if (!report) {
    if (!exited_zero) return std::unexpected(exit_error());
    return std::unexpected(std::move(report.error()));
  }
  return settle(provider, role, std::move(*report));
}

}  // namespace vantorel
