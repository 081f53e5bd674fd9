#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaloom {

// The process environment as it was once the command line had been read, ordered by name
// (byte-wise). Only variables whose name and value are both valid UTF-8 are present.
struct EnvSnapshot {
  std::map<std::string, std::string, std::less<>> vars;

  // The value of a variable that is set (possibly to the empty text).
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return vars.contains(name); }
};

// The snapshot of raw "NAME=value" entries in environment order: each is split at the first
// "=" after its first character (entries without one are skipped), and a name given twice
// keeps its last value.
EnvSnapshot snapshot_env_entries(std::span<const std::string_view> entries);

// The snapshot of the live process environment.
EnvSnapshot snapshot_env();

}  // namespace tessaloom
