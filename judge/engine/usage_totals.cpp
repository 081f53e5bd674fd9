// Usage sums over turns, attempts and panel judges.
#include "judge/engine/usage_totals.hpp"

#include <cstdint>

#include "base/num/saturating.hpp"

namespace vantorel {
namespace {

void add_count(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& part) {
  if (!part) return;
  total = base::saturating_add(total.value_or(0), *part);
}

bool has_counter(const bridlewick::Usage& usage) {
  return usage.input_tokens || usage.output_tokens || usage.cache_read_tokens ||
         usage.cache_write_tokens || usage.cost_usd;
}

}  // namespace

void add_usage(std::optional<bridlewick::Usage>& total,
               const std::optional<bridlewick::Usage>& part) {
  if (!part || !has_counter(*part)) return;
  bridlewick::Usage sum = total.value_or(bridlewick::Usage{});
  add_count(sum.input_tokens, part->input_tokens);
  add_count(sum.output_tokens, part->output_tokens);
  add_count(sum.cache_read_tokens, part->cache_read_tokens);
  add_count(sum.cache_write_tokens, part->cache_write_tokens);
  if (part->cost_usd) sum.cost_usd = sum.cost_usd.value_or(0.0) + *part->cost_usd;
  total = sum;
}

}  // namespace vantorel
