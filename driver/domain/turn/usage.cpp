// A turn's token and cost usage: its compact JSON and its tolerant record table.
#include "driver/domain/turn/usage.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json/compact_object.hpp"
#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "base/num/saturating.hpp"

namespace bridlewick {
namespace {
using namespace base::record_vocabulary;

// Shared by the four count fields of the table below, so they all follow one rule for what a count
// may be.
constexpr auto read_opt_u64 = base::read_optional<base::read_u64>;

// The row order is also the order of the values in the array form, so moving a row changes what a
// stored array means. Both specs below share this table and differ only in how many values that
// form must give.
constexpr std::array<FieldSpec<Usage>, 5> kUsageFields{{
    {"input_tokens", Presence::optional, into<&Usage::input_tokens, read_opt_u64>},
    {"output_tokens", Presence::optional, into<&Usage::output_tokens, read_opt_u64>},
    {"cache_read_tokens", Presence::optional, into<&Usage::cache_read_tokens, read_opt_u64>},
    {"cache_write_tokens", Presence::optional, into<&Usage::cache_write_tokens, read_opt_u64>},
    {"cost_usd", Presence::optional, into<&Usage::cost_usd, base::read_optional<base::read_f64>>},
}};

// The positional form gives all five values.
constexpr RecordSpec<Usage> kUsageSpec{
    "struct Usage", kUsageFields, SurplusForm::fewer_elements_in_array,
    true,           true,         kUsageFields.size()};
// Programs that only report usage may stop the positional form after any value.
constexpr RecordSpec<Usage> kReportedUsageSpec{
    "struct Usage", kUsageFields, SurplusForm::fewer_elements_in_array, true, true, 0};

// An absent part leaves the total untouched, so absent plus absent stays absent, while absent plus
// a reported 0 becomes 0. A sum too large for 64 bits stops at the largest count instead of
// wrapping round to a small one.
void add_count(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& part) {
  if (part) total = base::saturating_add(total.value_or(0), *part);
}

}  // namespace

bool is_dollar_figure(double dollars) {
  // NaN and both infinities fail the first test; a negative zero passes, since it compares equal
  // to 0.
  return std::isfinite(dollars) && dollars >= 0;
}

double round_dollars(double dollars) {
  // Beyond this the scaled figure has no fraction left to round.
  constexpr double kScale = 1e10;
  // Doubles from here up are all whole numbers, so scaled figures of about 900,720 dollars and
  // more come back unrounded.
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const double scaled = dollars * kScale;
  // Scaling a huge figure can overflow to infinity; the figure is then returned as given.
  // Otherwise 0.000188 + 0.000188 scales to about 3760000, is rounded to that whole number and
  // divides back to 0.000376.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kExact) return dollars;
  return std::round(scaled) / kScale;
}

void add_usage(Usage& total, const Usage& part) {
  add_count(total.input_tokens, part.input_tokens);
  add_count(total.output_tokens, part.output_tokens);
  add_count(total.cache_read_tokens, part.cache_read_tokens);
  add_count(total.cache_write_tokens, part.cache_write_tokens);
  // A refused cost drops only itself: the counts of the same part are already in the total.
  if (part.cost_usd && is_dollar_figure(*part.cost_usd)) {
    const double sum =
        total.cost_usd ? round_dollars(*total.cost_usd + *part.cost_usd) : *part.cost_usd;
    // Two finite costs can still sum to infinity. Clamping keeps the total a dollar figure that
    // later parts can be added to.
    total.cost_usd = std::isfinite(sum) ? sum : std::numeric_limits<double>::max();
  }
}

std::optional<std::uint64_t> count_figure(const base::Json& value, std::string_view key,
                                          std::vector<std::string>& refused) {
  if (value.is_null()) return std::nullopt;
  // Tested before the signed form, because a count above 2^63-1 does not fit the signed read
  // below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  refused.push_back(fmt::format("`{}` {} is no token count", key, base::to_compact_json(value)));
  return std::nullopt;
}

std::optional<double> cost_figure(const base::Json& value, std::string_view key,
                                  std::vector<std::string>& refused) {
  if (value.is_null()) return std::nullopt;
  // A whole number is a cost too: 2 reads as 2.0.
  if (value.is_number() && is_dollar_figure(value.get<double>())) return value.get<double>();
  refused.push_back(fmt::format("`{}` {} is no cost", key, base::to_compact_json(value)));
  return std::nullopt;
}

std::string usage_to_json(const Usage& usage) {
  std::string out;
  base::CompactObject o(out);
  o.u64_or_null("input_tokens", usage.input_tokens);
  o.u64_or_null("output_tokens", usage.output_tokens);
  o.u64_or_null("cache_read_tokens", usage.cache_read_tokens);
  o.u64_or_null("cache_write_tokens", usage.cache_write_tokens);
  o.f64_or_null("cost_usd", usage.cost_usd);
  o.close();
  return out;
}

base::RecordResult<Usage> read_usage(const base::ValueRef& v) {
  return base::read_record(v, kUsageSpec);
}

base::RecordResult<Usage> read_reported_usage(const base::ValueRef& v) {
  // With no minimum length, `[10, 4]` gives 10 input and 4 output tokens and leaves the other
  // three absent.
  return base::read_record(v, kReportedUsageSpec);
}

ReadResult<Usage> deserialize_usage(const base::Json& value) {
  return read_stored_record(value, kUsageSpec);
}

}  // namespace bridlewick
