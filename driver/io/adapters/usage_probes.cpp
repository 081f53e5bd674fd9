// The usage probes over a host's harness identities: the request resolved into one job per
// identity, the jobs run in waves of four worker threads, the reports in selection order.
#include "driver/io/adapters/usage_probes.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error/try.hpp"
#include "base/time/clock.hpp"
#include "base/time/rfc3339.hpp"
#include "driver/domain/adapters/selection/harness_selection.hpp"
#include "driver/domain/adapters/selection/identity_settings.hpp"
#include "driver/domain/adapters/usage/payload_text.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/adapters/harness_binary.hpp"
#include "driver/io/config/config_loader.hpp"

namespace bridlewick {

namespace fs = std::filesystem;

namespace {

// Upper bound on probes running at once. A wave ends only when its slowest probe does, so one
// probe that runs to its time limit holds back the jobs of later waves.
constexpr std::size_t kWaveSize = 4;

// Uses the error-code overload, so a working directory that cannot be read yields "." instead of
// an exception.
fs::path resolve_dir(const std::optional<fs::path>& cwd) {
  if (cwd) return *cwd;
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  return ec ? fs::path(".") : current;
}

// The empty third member makes lookups fall back to the real process environment beneath the job's
// own assignments.
ProbeEnv job_env(const UsageProbeJob& job) {
  return ProbeEnv{job.env, job.unset_env, {}};
}

}  // namespace

// Takes the selector and outcome by value so their parts can be moved into the report. The variant
// is not set here; callers holding a job add it afterwards.
IdentityUsageReport build_identity_report(std::string_view harness, AccountSelector selector,
                                          UsageProbeOutcome outcome) {
  IdentityUsageReport report;
  report.harness = std::string(harness);
  report.selector = std::move(selector);
  report.availability = std::move(outcome.availability);
  report.plan = std::move(outcome.plan);
  report.auth_mode = outcome.auth_mode;
  // An id without a descriptor gives null, which is treated like any family other than codex: its
  // credits become NoReader.
  const HarnessDescriptor* descriptor = find_harness_descriptor(harness);
  const bool keeps_credits = descriptor && descriptor->usage_probe == UsageProbeKind::Codex;
  report.reset_credits =
      keeps_credits ? std::move(outcome.reset_credits) : ResetCredits(reset_credits::NoReader{});
  return report;
}

// Reads the selector from the job's variables alone, so the report can still carry one although no
// probe gave an answer.
IdentityUsageReport report_failed_probe(const UsageProbeJob& job, std::string message) {
  UsageProbeOutcome outcome;
  outcome.availability = availability::ProbeFailed{std::move(message)};
  IdentityUsageReport report = build_identity_report(
      job.harness, read_probe_credential_env(job.probe, job_env(job)), std::move(outcome));
  report.variant = job.variant;
  return report;
}

IdentityUsageReport run_probe_job(const UsageProbeJob& job, const ProbeSettings& settings) {
  // A harness whose tool is not there is reported as such whatever its probe reads: a probe
  // that reads an account without the tool would say the tool lacks a plan or a reader.
  UsageProbeAnswer answer;
  if (!job.binary_found) {
    answer.selector = read_probe_credential_env(job.probe, job_env(job));
    answer.outcome.availability = availability::BinaryMissing{sanitize_control_chars(job.binary)};
    // Survives only for codex; build_identity_report replaces it with NoReader for the other
    // families.
    answer.outcome.reset_credits = reset_credits::NoAnswer{};
  } else {
    UsageProbeInput input;
    input.binary = job.binary;
    input.env = job_env(job);
    input.cwd = job.cwd;
    input.timeout = job.timeout;
    input.family = job.probe;
    input.settings = settings;
    answer = run_usage_probe(input);
  }
  IdentityUsageReport report =
      build_identity_report(job.harness, std::move(answer.selector), std::move(answer.outcome));
  report.variant = job.variant;
  return report;
}

DriverResult<ProbeResult> probe_host_identities(const UsageProbeRequest& request,
                                                const ProbeSettings& settings) {
  // Naming no harness means the same as asking for all of them.
  const bool select_all = request.all || request.harnesses.empty();
  const HarnessSelection selection =
      BASE_TRY(resolve_selection(select_all, request.harnesses, request.exclude));
  // Serves configuration loading and variant environments only. Jobs receive request.cwd as given,
  // so an absent directory stays absent for the probe.
  const fs::path dir = resolve_dir(request.cwd);
  const LoadedConfig loaded = BASE_TRY(load_config(request.config_paths, request.no_config, dir));
  const FileConfig& config = loaded.config;
  BASE_TRY_VOID(check_declared_variants(config, request.harnesses, request.exclude));
  const BinaryMap overrides = BASE_TRY(parse_bin_overrides(request.bin_overrides));

  // Every job is built before any thread starts, so the error returns in this loop leave no worker
  // running.
  std::vector<UsageProbeJob> jobs;
  for (std::size_t i = 0; i < selection.identities.size(); ++i) {
    const std::string& identity = selection.identities[i];
    // The selection's two vectors run in parallel: index i is the same identity in both.
    const HarnessDescriptor& descriptor = *selection.descriptors[i];
    UsageProbeJob job;
    job.identity = identity;
    job.harness = std::string(descriptor.id);
    job.env = BASE_TRY(resolve_variant_env(config, identity, dir));
    if (const VariantConfig* variant = find_identity_settings(config, identity)) {
      job.unset_env = variant->unset_env;
    }
    BinaryMap configured;
    if (auto bin = lookup_identity_bin(config, identity)) configured[identity] = *bin;
    const BinaryResolution binary = find_on_path(descriptor, identity, overrides, configured);
    job.binary = binary.binary;
    job.binary_found = binary.found;
    if (auto variant = split_identity_variant(identity)) {
      // A malformed variant name fails the whole request rather than becoming one identity's
      // report.
      if (!check_variant_name(*variant)) {
        return std::unexpected(DriverError(
            driver_errors::UnknownVariant{identity, std::string(descriptor.id), *variant}));
      }
      job.variant = *variant;
    }
    job.cwd = request.cwd;
    job.timeout = request.timeout.value_or(std::chrono::seconds(60));
    job.probe = descriptor.usage_probe;
    jobs.push_back(std::move(job));
  }

  ProbeResult result;
  // Read once before the first wave, so it excludes the time the probes take. The clamp keeps a
  // clock set before 1970 from giving negative seconds.
  result.observed_at = base::format_rfc3339_secs(std::max<std::int64_t>(0, base::unix_secs_now()));
  // Sized up front and never resized while workers run: each writes only its own slot, so no lock
  // is needed and selection order holds whichever finishes first.
  std::vector<std::optional<IdentityUsageReport>> reports(jobs.size());
  for (std::size_t start = 0; start < jobs.size(); start += kWaveSize) {
    // With 10 jobs the waves cover 0-3, 4-7 and 8-9; the last end is min(10, 12) = 10.
    const std::size_t end = std::min(jobs.size(), start + kWaveSize);
    std::vector<std::thread> wave;
    for (std::size_t i = start; i < end; ++i) {
      try {
        // The index is captured by value because the loop moves on while the worker runs. The
        // references stay valid because the wave is joined before this function goes on.
        wave.emplace_back([&, i] {
          // An exception leaving a thread would end the process; it becomes the job's report.
          try {
            reports[i] = run_probe_job(jobs[i], settings);
          } catch (...) {
            reports[i] = report_failed_probe(jobs[i], "the probe stopped unexpectedly");
          }
        });
      } catch (const std::system_error& error) {
        reports[i] = report_failed_probe(
            jobs[i], fmt::format("could not start probe worker: {}", error.code().message()));
        // Adds an empty thread in place of the one that did not start; it is not joinable, hence
        // the check before join.
        wave.emplace_back();
      }
    }
    for (std::thread& thread : wave) {
      if (thread.joinable()) thread.join();
    }
  }
  // Each slot is filled by now, by the worker, its catch block or the start failure, so the
  // dereference holds.
  for (auto& report : reports) result.reports.push_back(std::move(*report));
  return result;
}

}  // namespace bridlewick
