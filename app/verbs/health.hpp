#pragma once

#include <string>

#include "app/cli/verb.hpp"
#include "app/program/app_error.hpp"
#include "base/json/json_fwd.hpp"

namespace bridlewick {
struct ProbeResult;
struct IdentityUsageReport;
}  // namespace bridlewick

namespace tessaloom {

// `health`: takes no arguments.
struct HealthArgs {
  bool operator==(const HealthArgs&) const = default;
};

base::cmdline::CommandSpec define_health(base::cmdline::CommandSpec command);
ReadResult<HealthArgs> read_health_args(const base::cmdline::Matches& matches);

// Probes every harness identity on this host and prints the pretty JSON report; a refused
// probe (configuration the driver cannot load) is a configuration error.
VerbResult health_verb(const HealthArgs& args, const VerbContext& context);

// The driver's usage probe over every registry harness, its error made the command's.
AppResult<bridlewick::ProbeResult> report_identities();

// One identity as the report writes it.
base::Json write_health_identity(const bridlewick::IdentityUsageReport& identity);

// The whole report: pretty JSON, without the final line feed.
std::string render_health_report(const bridlewick::ProbeResult& result);

}  // namespace tessaloom
