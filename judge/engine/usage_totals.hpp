// The one rule by which the judging engine adds usages: each counter stays absent until some
// contribution reports it and is then the sum of those that do; no counter at all is no usage.
#pragma once

#include <optional>

#include "driver/domain/turn/usage.hpp"

namespace vantorel {

// Adds `part` into `total` counter by counter (counts saturate, cost is a float sum). A total
// that ends with no counter present stays absent.
void add_usage(std::optional<bridlewick::Usage>& total,
               const std::optional<bridlewick::Usage>& part);

}  // namespace vantorel
