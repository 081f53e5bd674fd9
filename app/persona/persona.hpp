#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/program/app_error.hpp"
#include "base/json/json.hpp"

namespace tessaloom {

namespace done_when {
// The persona sets no bar of its own (or a blank one).
struct Absent {
  bool operator==(const Absent&) const = default;
};
// The persona's bar, to hold together with the base's.
struct Combine {
  std::string text;
  bool operator==(const Combine&) const = default;
};
// The persona's bar, in place of the base's.
struct Replace {
  std::string text;
  bool operator==(const Replace&) const = default;
};
}  // namespace done_when

using PersonaDoneWhen = std::variant<done_when::Absent, done_when::Combine, done_when::Replace>;

// A persona that passed the check: its bar, the rest of its document (without `name`,
// `user.done_when` and `user.done_when_replaces_base`), and its name.
struct CheckedPersona {
  PersonaDoneWhen done_when;
  base::Json fragment = base::Json::object();
  std::optional<std::string> name;
};

// Checks a persona document; every message begins with `label` and ": ".
AppResult<CheckedPersona> check_persona(std::string_view text, std::string_view label);

// Lays a checked persona over a judge base configuration (`label` names the base in messages)
// and returns the merged mapping.
AppResult<base::Json> merge_persona(std::string_view base_text, std::string_view label,
                                    const CheckedPersona& persona);

// "cannot read {}: {}" for a persona file or directory that cannot be read.
AppError persona_read_error(const std::filesystem::path& path, std::string_view error_text);

// One or more "/"-separated segments, each non-empty, starting with a lower-case ASCII letter or
// a digit, and made only of lower-case ASCII letters, digits and "-".
bool is_valid_persona_name(std::string_view name);

// "invalid persona name {}: use slash-separated segments of lowercase letters, digits, and
// hyphens", the name quoted.
std::string invalid_persona_name_message(std::string_view name);

}  // namespace tessaloom
