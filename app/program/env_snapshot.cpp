// The process environment as one snapshot taken after the command line was read, so every verb
// sees the same values.
#include "app/program/env_snapshot.hpp"

#include <vector>

#include "base/text/utf8.hpp"

extern char** environ;

namespace tessaloom {

std::optional<std::string_view> EnvSnapshot::get(std::string_view name) const {
  const auto found = vars.find(name);
  if (found == vars.end()) return std::nullopt;
  return std::string_view(found->second);
}

EnvSnapshot snapshot_env_entries(std::span<const std::string_view> entries) {
  EnvSnapshot snapshot;
  for (std::string_view entry : entries) {
    // A name may itself begin with "=", so the search starts after the first character.
    const std::size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    snapshot.vars.insert_or_assign(std::string(name), std::string(value));
  }
  return snapshot;
}

EnvSnapshot snapshot_env() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return snapshot_env_entries(entries);
}

}  // namespace tessaloom
