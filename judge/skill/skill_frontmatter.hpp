#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

// The YAML block at the head of a `SKILL.md`. Every key is optional; other keys are passed over.
struct SkillFrontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> license;

  bool operator==(const SkillFrontmatter&) const = default;
};

// Reads the text between the delimiter lines. An empty block or a lone null gives every key
// absent; anything else must be a mapping ("expected mapping start"). A key given twice fails with
// "duplicate field `{}`"; every failure names the offending node's line and column.
std::expected<SkillFrontmatter, std::string> read_skill_frontmatter(std::string_view text);

}  // namespace vantorel
