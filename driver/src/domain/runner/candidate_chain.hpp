#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bridlewick {

// Every path of the list, then the final path, each as text (invalid UTF-8 shown as U+FFFD),
// joined by " -> ".
std::string describe_candidate_chain(const std::vector<std::filesystem::path>& paths,
                                     const std::filesystem::path& last);

}  // namespace bridlewick
