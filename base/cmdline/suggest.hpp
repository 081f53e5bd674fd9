#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::cmdline {

// Jaro similarity of two byte strings, from 0 (nothing alike) to 1 (equal).
double jaro_similarity(std::string_view a, std::string_view b);

// The candidate most like the mistyped word, when one is alike enough to be what was meant.
std::optional<std::string> suggest_word(std::string_view typed,
                                        const std::vector<std::string>& candidates);

}  // namespace base::cmdline
