#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "driver/domain/adapters/usage/usage_report.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/io/adapters/usage_probe.hpp"

namespace bridlewick {

// Which identities to probe and how: the selection, the configuration and the per-probe time
// limit (60 seconds when none is given).
struct UsageProbeRequest {
  std::vector<std::string> harnesses;
  std::vector<std::string> exclude;
  std::vector<std::string> bin_overrides;  // ID=PATH, as the run's `--bin`
  std::vector<std::filesystem::path> config_paths;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::chrono::seconds> timeout;
  bool all = false;
  bool no_config = false;
};

// One report per identity in selection order, and when they were assembled (UTC, whole seconds).
struct ProbeResult {
  std::string observed_at;
  std::vector<IdentityUsageReport> reports;
};

// One probe job per selected identity, owned by the worker that runs it.
struct UsageProbeJob {
  std::string identity;
  std::string harness;
  std::optional<std::string> variant;
  std::string binary;
  bool binary_found = false;
  EnvPairs env;
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::seconds timeout{60};
  UsageProbeKind probe = UsageProbeKind::NoPlanQuota;
};

// Probes every selected identity on worker threads, four at a time. Only problems of the
// request as a whole (selection, configuration, a malformed override) are errors; whatever goes
// wrong for one identity lands in its report.
DriverResult<ProbeResult> probe_host_identities(const UsageProbeRequest& request,
                                                const ProbeSettings& settings = {});

// The worker body: never fails.
IdentityUsageReport run_probe_job(const UsageProbeJob& job, const ProbeSettings& settings = {});

// The report of a job whose worker could not run or stopped.
IdentityUsageReport report_failed_probe(const UsageProbeJob& job, std::string message);

// The report from a probe's outcome; reset credits are kept only for the codex family.
IdentityUsageReport build_identity_report(std::string_view harness, AccountSelector selector,
                                          UsageProbeOutcome outcome);

}  // namespace bridlewick
