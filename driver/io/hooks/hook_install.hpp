#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json_fwd.hpp"
#include "driver/domain/adapters/hooks/hook_entries.hpp"
#include "driver/domain/errors/driver_error.hpp"
#include "driver/domain/harness/harness_descriptor.hpp"

namespace bridlewick {

// Where hooks are written: under a project directory, or under the user's own home or
// configuration home (the texts of HOME and XDG_CONFIG_HOME, absent when unset).
struct ProjectScope {
  std::filesystem::path dir;
};
struct UserGlobalScope {
  std::optional<std::string> home;
  std::optional<std::string> config_home;
};
using HookScope = std::variant<ProjectScope, UserGlobalScope>;

enum class WriteStatus { Created, Updated, Unchanged };

// One file the installation handled (or, planning only, would handle).
struct InstalledFile {
  std::filesystem::path path;
  WriteStatus status = WriteStatus::Created;

  bool operator==(const InstalledFile&) const = default;
};

// Writes the harness's pre-tool hook in the form its `hook_install` names, merging into what
// is there and refusing files it cannot parse. With `plan_only` nothing on disk changes. Files
// are listed in the order handled; the first error stops the call, earlier files stay written.
DriverResult<std::vector<InstalledFile>> install_harness_hooks(const HookScope& scope,
                                                               const HarnessDescriptor& descriptor,
                                                               const HookSpec& spec,
                                                               bool plan_only);

// Merges `value` into the JSON file (a missing file starts from `seed`, else {}), and writes
// the result, indented by two spaces with a final newline, through "bridlewick.tmp" beside it
// unless planning only or nothing changes.
DriverResult<InstalledFile> write_merged_json_file(const std::filesystem::path& path,
                                                   const base::Json& value,
                                                   std::optional<std::string_view> seed,
                                                   bool plan_only);

}  // namespace bridlewick
