/*
 * Writes token counts and cost as compact JSON and reads them back. Each of the five fields is
 * optional on reading, so an empty object gives a usage with nothing set. The slots follow the
 * order of the field table.
 */
#include "driver/domain/events/usage.hpp"

#include <array>
#include <string_view>

#include "base/json/compact_object.hpp"
#include "base/json/json_writer.hpp"

namespace bridlewick {
namespace {

constexpr std::array<std::string_view, 5> kFields = {
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd"};

// The minimum equals the field count, so an array must have exactly five elements, with null
// standing in for an unknown one.
constexpr RecordShape kShape{"struct Usage", kFields, 5};

}  // namespace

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

ReadResult<Usage> deserialize_usage(const base::Json& value) {
  auto fields = gather_record_fields(value, kShape);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  Usage usage;
  // Negative counts are refused by the reader, and the first bad field ends the read.
  BRIDLEWICK_READ_INTO(usage.input_tokens, read_optional_u64(f[0]));
  BRIDLEWICK_READ_INTO(usage.output_tokens, read_optional_u64(f[1]));
  BRIDLEWICK_READ_INTO(usage.cache_read_tokens, read_optional_u64(f[2]));
  BRIDLEWICK_READ_INTO(usage.cache_write_tokens, read_optional_u64(f[3]));
  BRIDLEWICK_READ_INTO(usage.cost_usd, read_optional_f64(f[4]));
  return usage;
}

}  // namespace bridlewick
