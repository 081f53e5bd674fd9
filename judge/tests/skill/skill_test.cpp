/*
 * Checks how a SKILL.md file becomes a skill. The frontmatter tests feed YAML straight to the
 * reader; the loading tests write real files, so that delimiters, line endings, encoding and
 * system errors are covered too. Assembly then joins a loaded file with an optional prompt and
 * picks a name, falling back to the directory when the file gives none. Most tests run tables of
 * cases and print the input on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "judge/skill/skill.hpp"
#include "judge/skill/skill_frontmatter.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;
namespace fs = std::filesystem;

// On unexpected success the result is an empty string, so the comparison at the call site fails as
// well.
std::string frontmatter_error(std::string_view text) {
  auto read = read_skill_frontmatter(text);
  EXPECT_FALSE(read) << text;
  return read ? std::string() : read.error();
}

TEST(SkillFrontmatter, Keys) {
  struct Case {
    std::string_view yaml;
    SkillFrontmatter expected;
  };
  // Scalars are kept as text, so 3 and true arrive as strings. An empty value, ~ and null all
  // leave the field unset, and unknown keys are skipped however deeply they nest.
  const Case cases[] = {
      {"name: review\n", {"review", std::nullopt, std::nullopt}},
      {"name: r\ndescription: 3\nlicense: MIT\n", {"r", "3", "MIT"}},
      {"name: r\ntags: [a, b]\nmeta: {x: {y: 1}}\n", {"r", std::nullopt, std::nullopt}},
      {"name: ~\ndescription:\nlicense: null\n", {}},
      {"", {}},
      {"\n", {}},
      {"~\n", {}},
      {"name: true\n", {"true", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto read = read_skill_frontmatter(c.yaml);
    ASSERT_TRUE(read) << c.yaml << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.yaml;
  }
}

TEST(SkillFrontmatter, Refusals) {
  EXPECT_EQ(frontmatter_error("- a\n- b\n"), "expected mapping start at line 1, column 1");
  EXPECT_EQ(frontmatter_error("name: a\nname: b\n"), "duplicate field `name` at line 2, column 1");
  // Unknown keys are ignored for their values but still may not be repeated.
  EXPECT_EQ(frontmatter_error("extra: 1\nextra: 2\n"),
            "duplicate field `extra` at line 2, column 1");
  // Only the position is checked and not the wording. Column 7 is the opening brace, after the six
  // characters of `name: `.
  EXPECT_NE(frontmatter_error("name: {a: 1}\n").find("line 1, column 7"), std::string::npos);
  EXPECT_NE(frontmatter_error("name: [a]\n").find("line 1"), std::string::npos);
  EXPECT_NE(frontmatter_error("name: 'open\n").find("line"), std::string::npos);
}

// The framework creates a new fixture for each test, so tests do not see each other's skill
// directories.
class Skills : public ::testing::Test {
 protected:
  // A skill directory `name` holding SKILL.md with these bytes.
  fs::path skill(const std::string& name, std::string_view text) {
    const fs::path dir = scratch_.path() / name;
    write_file_text(dir / "SKILL.md", text);
    return dir;
  }

  base::testing::TempDir scratch_{"vantorel-skill"};
};

TEST_F(Skills, FrontmatterDelimitersLfAndCrlf) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view body;
  };
  // The body loses white space at both ends, which is why ` ---` comes back without its leading
  // blank. The first closing line ends the frontmatter, and later dashes belong to the body.
  // Opening and closing lines may use different line endings.
  const Case cases[] = {
      {"---\nname: lf\n---\n\nDo the work.\n", "lf", "Do the work."},
      {"---\r\nname: crlf\r\n---\r\n\r\nDo it.\r\n", "crlf", "Do it."},
      {"---\nname: mixed\n---\r\nBody\n", "mixed", "Body"},
      {"---\r\nname: a\n---\nBody", "a", "Body"},
      // No closing line: the whole file is the body, opening dashes included.
      {"---\nname: open\nBody\n", "", "---\nname: open\nBody"},
      // A closing line right after the opening one is no closing line.
      {"---\n---\nBody\n", "", "---\n---\nBody"},
      // One empty line between the delimiters: an empty frontmatter.
      {"---\n\n---\nBody\n", "", "Body"},
      // Anything before the dashes means no frontmatter, a byte-order mark included.
      {"\xEF\xBB\xBF---\nname: x\n---\nBody", "", "\xEF\xBB\xBF---\nname: x\n---\nBody"},
      {" ---\nname: x\n---\nBody", "", "---\nname: x\n---\nBody"},
      // A byte-order mark at the start of the frontmatter itself is dropped.
      {"---\n\xEF\xBB\xBFname: bom\n---\nBody", "bom", "Body"},
      {"---\nname: first\n---\nmiddle\n---\nlast", "first", "middle\n---\nlast"},
      {"plain body\n", "", "plain body"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same SKILL.md, so the directory stays the same and only the content
    // varies.
    const fs::path dir = skill("s", c.text);
    auto loaded = load_skill(dir);
    ASSERT_TRUE(loaded) << c.text << ": " << fmt_provider_error(loaded.error());
    EXPECT_EQ(loaded->name, c.name) << c.text;
    EXPECT_EQ(loaded->body, c.body) << c.text;
    EXPECT_EQ(loaded->directory, dir.string());
  }
}

TEST_F(Skills, LoadFailuresNameTheJoinedFile) {
  const fs::path missing = scratch_.path() / "missing";
  EXPECT_EQ(load_skill(missing).error(),
            ProviderError::invalid("could not read `" + (missing / "SKILL.md").string() +
                                   "`: No such file or directory (os error 2)"));

  const fs::path dir = skill("file", "body");
  // The loader expects a directory and appends SKILL.md itself. Given the file, it looks for a
  // SKILL.md beneath a regular file, and the system answers that this is not a directory.
  EXPECT_EQ(load_skill(dir / "SKILL.md").error(),
            ProviderError::invalid("could not read `" + (dir / "SKILL.md" / "SKILL.md").string() +
                                   "`: Not a directory (os error 20)"));

  // The byte E9 starts a three-byte UTF-8 sequence, but the file ends right after it, so the text
  // is not valid UTF-8.
  const fs::path latin1 = skill("latin1", "caf\xe9");
  EXPECT_EQ(load_skill(latin1).error(),
            ProviderError::invalid("could not read `" + (latin1 / "SKILL.md").string() +
                                   "`: stream did not contain valid UTF-8"));

  const fs::path twice = skill("twice", "---\nname: a\nname: b\n---\nbody");
  EXPECT_EQ(
      load_skill(twice).error(),
      ProviderError::invalid("invalid SKILL.md frontmatter in `" + (twice / "SKILL.md").string() +
                             "`: duplicate field `name` at line 2, column 1"));
  const fs::path mapping = skill("mapping", "---\nname: {a: b}\n---\nbody");
  const std::string text = fmt_provider_error(load_skill(mapping).error());
  // Only the part up to the path is compared, since the rest is the YAML reader's own wording.
  EXPECT_TRUE(text.starts_with("invalid input: invalid SKILL.md frontmatter in `" +
                               (mapping / "SKILL.md").string() + "`: "))
      << text;
}

TEST(AssembleSkill, NameAndInstructions) {
  struct Case {
    SkillFile file;
    std::optional<std::string> prompt;
    Skill expected;
  };
  // A name that is not blank is kept as written, blanks included. Otherwise the last directory
  // component is used, ignoring a trailing slash, so `skills/review/` gives review; paths without
  // a usable one, such as `/` or `a/..`, give skill. The prompt is trimmed, ideographic spaces
  // included, and placed before the body with an empty line between them only when both have text.
  const Case cases[] = {
      {{"skills/review", "", "Body."},
       "  Be brief.\n",
       {"review", "skills/review", "Be brief.\n\nBody."}},
      {{"skills/review/", "   ", "Body."}, std::nullopt, {"review", "skills/review/", "Body."}},
      {{"skills/review/.", " Named ", ""}, "\t", {" Named ", "skills/review/.", ""}},
      {{".", "", "b"}, "", {"skill", ".", "b"}},
      {{"a/..", "", "b"}, std::nullopt, {"skill", "a/..", "b"}},
      {{"/", "", ""}, std::nullopt, {"skill", "/", ""}},
      {{"", "", ""}, "p", {"skill", "", "p"}},
      {{"./x", "", "b"}, "\u3000p\u3000", {"x", "./x", "p\n\nb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_skill(c.file, c.prompt), c.expected) << c.file.directory;
  }
}

TEST(DefaultSkill, AgentInCurrentDirectory) {
  EXPECT_EQ(default_skill(std::nullopt), (Skill{"agent", ".", ""}));
  // With no skill file the trimmed prompt alone becomes the instructions, while the name and
  // directory stay fixed.
  EXPECT_EQ(default_skill("  keep it short \n"), (Skill{"agent", ".", "keep it short"}));
}

}  // namespace
}  // namespace vantorel
