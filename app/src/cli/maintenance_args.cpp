// The arguments of health, smoke and sweep.
#include "app/cli/min_age_hours.hpp"
#include "app/cli/verb_args.hpp"

namespace tessaloom {

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::option;

// Health takes no arguments, so the subcommand goes back as it came; the function exists because
// each row of the subcommand table needs a definition.
CommandSpec define_health(CommandSpec command) {
  return command;
}

CommandSpec define_smoke(CommandSpec command) {
  return std::move(command).arg(
      option("dir", "dir", "DIR", "Where to spend the turn; a throwaway directory by default")
          .path());
}

// Both options with defaults store them as text, so a default takes the same path through the
// reader as a value typed by the user.
CommandSpec define_sweep(CommandSpec command) {
  return std::move(command)
      .arg(flag("dry_run", "dry-run", "Report what would be reclaimed without removing anything"))
      .arg(option("min_age_hours", "min-age-hours", "HOURS",
                  "Leave scratch written inside this many hours alone \u2014 a non-negative "
                  "decimal, so `0.5` is thirty minutes; `0` sweeps whatever is provably dead")
               .negative_numbers()
               .checked_by(check_min_age_hours)
               .defaults_to(min_age_hours_default_text()))
      .arg(option("format", "format", "FORMAT",
                  "How to write the report: `text` for an operator, `json` for one object "
                  "carrying the same report")
               .one_of(render_format_possible_values())
               .defaults_to(render_format_default_text(RenderFormat::Text)));
}

ReadResult<SmokeArgs> read_smoke_args(const Matches& matches) {
  // An omitted `--dir` stays empty in the record; the throwaway directory is not chosen here.
  return SmokeArgs{read_optional_path(matches, "dir")};
}

// Builds the record field by field and stops at the first failure, so a partly filled `SweepArgs`
// is not returned.
ReadResult<SweepArgs> read_sweep_args(const Matches& matches) {
  SweepArgs args;
  args.dry_run = matches.get_flag("dry_run");
  const auto hours = matches.get_one("min_age_hours");
  if (!hours) return std::unexpected(missing_argument("min_age_hours"));
  // The check in define_sweep only accepts or refuses the text, so it is parsed again here to get
  // the duration. An input of `0.5` arrives as those three characters and leaves as thirty
  // minutes.
  auto min_age = parse_min_age_hours(*hours);
  if (!min_age) return std::unexpected(std::move(min_age.error()));
  args.min_age_hours = *min_age;
  const auto format_text = matches.get_one("format");
  // An absent value and a name that parse_render_format does not know both end as nullopt, and so
  // give the same missing-argument error below.
  const auto format = format_text ? parse_render_format(*format_text) : std::nullopt;
  if (!format) return std::unexpected(missing_argument("format"));
  args.format = *format;
  return args;
}

}  // namespace tessaloom
