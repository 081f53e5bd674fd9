#pragma once

#include <string>
#include <vector>

#include "driver/domain/config/file_config.hpp"

namespace bridlewick {

inline constexpr std::string_view kEnvironmentSource = "environment";
inline constexpr std::string_view kDefaultSource = "default";

// One layer of the stack: where it came from (a path as found or joined, or "environment") and
// its values exactly as read.
struct ConfigLayer {
  std::string source;
  FileConfig config;
};

// All layers merged in stack order, and the source of every layer in that order.
struct LoadedConfig {
  FileConfig config;
  std::vector<std::string> sources;
};

}  // namespace bridlewick
