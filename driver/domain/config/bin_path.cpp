// The one reading of a configured `bin`: a name on PATH, an absolute path, a path under the home
// folder or a path under the configuration's own folder.
#include "driver/domain/config/bin_path.hpp"

namespace bridlewick {

BinReading bin_reading(std::string_view bin) {
  if (bin == "~" || bin.starts_with("~/")) return BinReading::home;
  if (bin.starts_with('~')) return BinReading::other_home;
  if (bin.starts_with('/')) return BinReading::absolute;
  if (bin.find('/') == std::string_view::npos) return BinReading::name;
  return BinReading::relative;
}

std::optional<std::string> anchored_bin(std::string_view bin, const std::filesystem::path& folder,
                                        std::optional<std::string_view> home) {
  switch (bin_reading(bin)) {
    case BinReading::home: {
      if (!home || home->empty()) return std::nullopt;
      if (bin == "~") return std::string(*home);
      return (std::filesystem::path(std::string(*home)) / std::string(bin.substr(2)))
          .lexically_normal()
          .string();
    }
    case BinReading::relative:
      if (folder.empty()) return std::string(bin);
      return (folder / std::string(bin)).lexically_normal().string();
    case BinReading::name:
    case BinReading::absolute:
    case BinReading::other_home:
      break;
  }
  return std::string(bin);
}

}  // namespace bridlewick
