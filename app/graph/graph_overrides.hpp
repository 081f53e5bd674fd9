#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/program/app_error.hpp"
#include "app/program/env_snapshot.hpp"
#include "base/json/json_fwd.hpp"

namespace tessaloom {

// One `--set PATH=VALUE` text: the path before the first "=" (never empty) and the rest.
struct SetOverride {
  std::string path;
  std::string value;

  bool operator==(const SetOverride&) const = default;
};

// One `--label KEY=VALUE` text.
struct LabelOverride {
  std::string key;
  std::string value;

  bool operator==(const LabelOverride&) const = default;
};

AppResult<SetOverride> parse_set_override(std::string_view text);
AppResult<LabelOverride> parse_label_override(std::string_view text);

// Lays the overrides over the generic graph document one after another. On a failure the
// document is as the overrides before the failing one left it.
AppResult<void> apply_set_overrides(base::Json& document, std::span<const SetOverride> overrides);

// The value that the segments address (mapping keys, sequence positions), if any.
const base::Json* walk_value_path(const base::Json& value, std::span<const std::string> segments);

// Nothing when the whole document types as a graph; else the error an override that needs an
// absent field reports.
AppResult<void> check_absent_field(const base::Json& document, std::string_view path);

// Marks the members that TESSALOOM_BACKGROUND names as background members.
AppResult<void> resolve_background_members(base::Json& document, const EnvSnapshot& env);

}  // namespace tessaloom
