#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "judge/error/provider_error.hpp"

namespace vantorel {

// One read `SKILL.md`: the skill directory as the configuration wrote it, the frontmatter's
// `name` (empty without one), and the body trimmed of white space at both ends.
struct SkillFile {
  std::string directory;
  std::string name;
  std::string body;

  bool operator==(const SkillFile&) const = default;
};

// The skill a conversation's worker runs under: its name, the directory it came from ("." for
// a configuration without `skill`) and the instructions (system prompt and body).
struct Skill {
  std::string name;
  std::string path;
  std::string instructions;

  bool operator==(const Skill&) const = default;
};

inline constexpr std::string_view kSkillFileName = "SKILL.md";

// Reads `<directory>/SKILL.md` (relative to the current directory when relative). Failures are
// `Invalid`: "could not read `{}`: {}" and "invalid SKILL.md frontmatter in `{}`: {}", both
// naming the joined file path.
std::expected<SkillFile, ProviderError> load_skill(const std::filesystem::path& directory);

// The skill's name (the frontmatter's when not blank, else the directory's last ordinary
// component, else "skill") and its instructions: the trimmed system prompt and the body, those
// that are not empty, joined by one blank line.
Skill assemble_skill(const SkillFile& file, const std::optional<std::string>& system_prompt);

// The skill of a configuration that names none: "agent" in "." with the trimmed system prompt.
Skill default_skill(const std::optional<std::string>& system_prompt);

}  // namespace vantorel
