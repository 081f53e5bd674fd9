#pragma once

// Joining texts with a separator between them.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// `parts` in order with `separator` in front of each part once the text so far is not empty, so
// leading empty parts leave no separator behind.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace base
