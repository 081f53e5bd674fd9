// The maintenance verbs' arguments (with the decimal hours of `--min-age-hours`); the handlers
// live in health.cpp, smoke.cpp and sweep.cpp.
#include "app/verbs/maintenance.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "base/cmdline/command_spec.hpp"
#include "base/cmdline/matches.hpp"
#include "base/error/try.hpp"
#include "base/text/ascii.hpp"

namespace tessaloom {
namespace {

// The accepted spellings: an optional sign, then "inf", "infinity" or "nan" in any case, or
// digits with an optional point (a digit on at least one side) and an optional exponent.
// Everything the C library would also take (blanks, hexadecimal) is refused here first.
bool is_decimal_number(std::string_view text) {
  if (base::is_signed_decimal(text)) return true;
  std::string_view word = text;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
  return base::equals_ignoring_ascii_case(word, "inf") ||
         base::equals_ignoring_ascii_case(word, "infinity") ||
         base::equals_ignoring_ascii_case(word, "nan");
}

// The fraction (0 <= fraction < 1) in nanoseconds, rounded exactly with ties to even. The
// fraction is m / 2^shift with an integer m below 2^53, so m * 10^9 fits in 128 bits.
std::uint64_t fraction_to_nanoseconds(double fraction) {
  if (fraction == 0.0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(fraction, &exponent);  // fraction = mantissa * 2^exponent
  const auto m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const int shift = 53 - exponent;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(m) * 1'000'000'000u;
  if (shift > 100) return 0;  // below a millionth of a nanosecond
  std::uint64_t whole = static_cast<std::uint64_t>(scaled >> shift);
  const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
  const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  if (rest > half || (rest == half && (whole & 1u) != 0)) ++whole;
  return whole;
}

}  // namespace

std::expected<Duration, std::string> parse_min_age_hours(std::string_view text) {
  if (!is_decimal_number(text)) {
    return std::unexpected(fmt::format("`{}` is not a number of hours", text));
  }
  const std::string owned(text);
  const double hours = std::strtod(owned.c_str(), nullptr);  // out of range: inf or 0, as wanted
  if (!(hours >= 0.0)) {
    return std::unexpected(fmt::format("`{}` is not a non-negative number of hours", text));
  }
  const double seconds = hours * 3600.0;
  if (seconds >= 18446744073709551616.0) {
    return std::unexpected(fmt::format("`{}` is more hours than a floor can hold", text));
  }
  const double whole = std::floor(seconds);
  Duration duration;
  duration.seconds = static_cast<std::uint64_t>(whole);
  std::uint64_t nanos = fraction_to_nanoseconds(seconds - whole);
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    ++duration.seconds;  // a value with a fraction is far below 2^64 seconds
  }
  duration.nanoseconds = static_cast<std::uint32_t>(nanos);
  return duration;
}

std::optional<std::string> check_min_age_hours(std::string_view text) {
  auto parsed = parse_min_age_hours(text);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

const std::string& min_age_hours_default_text() {
  static const std::string text = fmt::format("{}", 24);
  return text;
}

using base::cmdline::CommandSpec;
using base::cmdline::flag;
using base::cmdline::Matches;
using base::cmdline::option;

CommandSpec define_smoke(CommandSpec command) {
  return std::move(command).arg(
      option("dir", "dir", "DIR", "Where to spend the turn; a throwaway directory by default")
          .path());
}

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
               .one_of(render_format_possible_values(RenderedOutput::Report))
               .defaults_to(render_format_default_text(RenderFormat::Text)));
}

ReadResult<SmokeArgs> read_smoke_args(const Matches& matches) {
  return SmokeArgs{read_optional_path(matches, "dir")};
}

ReadResult<SweepArgs> read_sweep_args(const Matches& matches) {
  SweepArgs args;
  args.dry_run = matches.get_flag("dry_run");
  const auto hours = matches.get_one("min_age_hours");
  if (!hours) return std::unexpected(missing_argument("min_age_hours"));
  auto min_age = BASE_TRY(parse_min_age_hours(*hours));
  args.min_age_hours = min_age;
  const auto format_text = matches.get_one("format");
  const auto format = format_text ? parse_render_format(*format_text) : std::nullopt;
  if (!format) return std::unexpected(missing_argument("format"));
  args.format = *format;
  return args;
}

}  // namespace tessaloom
