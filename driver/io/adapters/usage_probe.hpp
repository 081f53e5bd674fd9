#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/domain/adapters/usage/usage_report.hpp"
#include "driver/domain/config/env_layer.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"
#include "driver/io/adapters/harness_env.hpp"

namespace bridlewick {

// The environment a probe sees: the identity's assignments over the process environment, with
// the names its variant unsets taken out.
struct ProbeEnv {
  EnvPairs env;
  std::vector<std::string> unset_env;
  EnvSource process;  // the process environment when empty
};

// An unset name is unset; else the last assignment decides (empty counts as unset); else the
// process's value when it is non-empty UTF-8.
std::optional<std::string> lookup_probe_env(const ProbeEnv& env, std::string_view name);

// What the probes may be told apart from the defaults (tests shorten the pauses).
struct ProbeSettings {
  std::string curl = "curl";  // the program the Copilot quota request runs
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds exit_grace{500};
};

// One probe of one identity of a probe family (claude-code, codex, copilot or cursor).
struct UsageProbeInput {
  std::string binary;
  ProbeEnv env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::seconds timeout{60};
  UsageProbeKind family = UsageProbeKind::ClaudeCode;
  ProbeSettings settings;
};

struct UsageProbeAnswer {
  UsageProbeOutcome outcome;
  AccountSelector selector;
};

// Asks the identity's account for its usage in the family's own way. Never fails: every
// problem becomes the outcome, and every child is finished before it returns.
UsageProbeAnswer run_usage_probe(const UsageProbeInput& input);

// What a finished probe child left, for the failure messages.
struct ProbeRunRecord {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> error;  // the child could not be started
  bool timed_out = false;
};

// The probe-failed outcome of a probe that got no answer: the start failure, the deadline, or
// "{label} exited without an answer: {first line of stderr, else stdout, else "no output"}".
UsageProbeOutcome describe_unanswered_probe(std::string_view label, const ProbeRunRecord& record,
                                            std::uint64_t timeout_seconds);

// The first line that is not empty once control characters are blanked and it is trimmed, cut
// after 300 characters with "…".
std::optional<std::string> first_output_line(std::string_view text);

// For a probe-failed claude-code outcome: "{message} (answered so {once|n times in a row}{suffix})"
// with plan, credits and authentication reset; any other outcome unchanged.
UsageProbeOutcome note_unloaded_rate_limits(UsageProbeOutcome outcome, std::size_t count,
                                            std::string_view suffix);

// Whether the text may stand inside a quoted curl configuration value: not empty, no
// quotes, backslashes, white space or control characters.
bool is_forwardable_text(std::string_view text);

// The selector a family's variables give without running a probe.
AccountSelector read_probe_credential_env(UsageProbeKind family, const ProbeEnv& env);

}  // namespace bridlewick
