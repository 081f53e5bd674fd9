// Skills: finding the frontmatter of a `SKILL.md` (LF or CRLF delimiter lines), and assembling a
// skill's name and instructions from the file and the configuration's system prompt.
#include "judge/skill/skill.hpp"

#include <fmt/format.h>

#include "base/fs/file_read.hpp"
#include "base/fs/os_error.hpp"
#include "base/text/utf8.hpp"
#include "judge/skill/skill_frontmatter.hpp"

namespace vantorel {
namespace {

// A file split at its frontmatter: the YAML between the delimiter lines (absent when the file
// has none) and everything after the closing line.
struct SkillParts {
  std::optional<std::string_view> frontmatter;
  std::string_view body;
};

SkillParts split_frontmatter(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return {std::nullopt, text};
  }
  // The closing line needs the line break that ends the line before it, so a closing line right
  // after the opening one is no closing line.
  for (std::string_view closing : {std::string_view("\n---\n"), std::string_view("\n---\r\n")}) {
    const std::size_t at = rest.find(closing);
    if (at != std::string_view::npos) {
      return {rest.substr(0, at), rest.substr(at + closing.size())};
    }
  }
  return {std::nullopt, text};
}

// The last ordinary component of a path: trailing separators and "." components do not count,
// and a path ending in "..", a root or nothing has none.
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (component.empty() || component == ".") continue;
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SkillFile, ProviderError> load_skill(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / kSkillFileName;
  auto text = base::read_file_utf8(file);
  if (!text) {
    return std::unexpected(ProviderError::invalid(
        fmt::format("could not read `{}`: {}", base::path_text(file), text.error().text)));
  }
  const SkillParts parts = split_frontmatter(*text);
  SkillFile skill;
  skill.directory = directory.string();
  if (parts.frontmatter) {
    auto frontmatter = read_skill_frontmatter(*parts.frontmatter);
    if (!frontmatter) {
      return std::unexpected(ProviderError::invalid(fmt::format(
          "invalid SKILL.md frontmatter in `{}`: {}", base::path_text(file), frontmatter.error())));
    }
    skill.name = frontmatter->name.value_or("");
  }
  skill.body = std::string(base::trim_white_space(parts.body));
  return skill;
}

Skill assemble_skill(const SkillFile& file, const std::optional<std::string>& system_prompt) {
  Skill skill;
  if (!base::is_blank(file.name)) {
    skill.name = file.name;
  } else if (auto component = last_component(file.directory)) {
    skill.name = std::string(*component);
  } else {
    skill.name = "skill";
  }
  skill.path = file.directory;
  const std::string_view prompt =
      system_prompt ? base::trim_white_space(*system_prompt) : std::string_view();
  for (std::string_view part : {prompt, std::string_view(file.body)}) {
    if (part.empty()) continue;
    if (!skill.instructions.empty()) skill.instructions += "\n\n";
    skill.instructions += part;
  }
  return skill;
}

Skill default_skill(const std::optional<std::string>& system_prompt) {
  Skill skill;
  skill.name = "agent";
  skill.path = ".";
  if (system_prompt) skill.instructions = std::string(base::trim_white_space(*system_prompt));
  return skill;
}

}  // namespace vantorel
