#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli/render_format.hpp"
#include "app/cli/verb.hpp"
#include "app/maintenance/duration.hpp"

namespace tessaloom {

// `smoke [--dir DIR]`.
struct SmokeArgs {
  std::optional<std::filesystem::path> dir;  // absent: a throwaway directory

  bool operator==(const SmokeArgs&) const = default;
};

// `sweep [--dry-run] [--min-age-hours HOURS] [--format text|json]`.
struct SweepArgs {
  bool dry_run = false;
  Duration min_age_hours{86'400, 0};
  RenderFormat format = RenderFormat::Text;

  bool operator==(const SweepArgs&) const = default;
};

base::cmdline::CommandSpec define_smoke(base::cmdline::CommandSpec command);
base::cmdline::CommandSpec define_sweep(base::cmdline::CommandSpec command);
ReadResult<SmokeArgs> read_smoke_args(const base::cmdline::Matches& matches);
ReadResult<SweepArgs> read_sweep_args(const base::cmdline::Matches& matches);

// The handlers of `health`, `smoke` and `sweep` are in health.hpp, smoke.hpp and sweep.hpp.

// A non-negative decimal number of hours as a duration, or the reason it is refused.
std::expected<Duration, std::string> parse_min_age_hours(std::string_view text);

// The same, as the command-line parser's check of a value.
std::optional<std::string> check_min_age_hours(std::string_view text);

// "24", made once per process on first use.
const std::string& min_age_hours_default_text();

}  // namespace tessaloom
