// Usage sums over turns, attempts and panel judges.
#include "judge/engine/usage_totals.hpp"

namespace vantorel {
namespace {

// Folds one optional usage into a running total. The counter test runs first, so a usage that
// reports nothing cannot turn an absent total into a present but empty one.
bool has_counter(const bridlewick::Usage& usage) {
  // Presence is tested, not value, so a reported zero still counts.
  return usage.input_tokens || usage.output_tokens || usage.cache_read_tokens ||
         usage.cache_write_tokens || usage.cost_usd;
}

}  // namespace

void add_usage(std::optional<bridlewick::Usage>& total,
               const std::optional<bridlewick::Usage>& part) {
  if (!part || !has_counter(*part)) return;
  bridlewick::Usage sum = total.value_or(bridlewick::Usage{});
  bridlewick::add_usage(sum, *part);
  total = sum;
}

}  // namespace vantorel
