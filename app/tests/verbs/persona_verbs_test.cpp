/*
 * Exercises persona_new and persona_validate in-process, against real files in a scratch
 * directory. Both take paths relative to the working directory, so the fixture moves the whole
 * process there for each test and back afterwards. Success text goes to the stream passed in,
 * while refusals come back as the error of the returned value, which the tests render with
 * config_text; validation also writes a line per invalid file to a second stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/persona/persona.hpp"
#include "app/testing/config_text.hpp"
#include "app/testing/test_files.hpp"
#include "app/verbs/persona.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;

using tessaloom::testing::config_text;

// Runs each test inside a fresh directory, since `persona new` writes under the working one.
class PersonaVerbs : public ::testing::Test {
 protected:
  void SetUp() override { fs::current_path(dir_); }
  void TearDown() override { fs::current_path(old_); }
  static void write(const fs::path& path, std::string_view text) {
    testing::write_file(path, std::string(text));
  }
  static std::string read(const fs::path& path) { return testing::read_file(path); }

  testing::TempDir scratch_;
  const fs::path& dir_ = scratch_.path();
  // Read while the fixture is constructed, before SetUp changes directory, so TearDown can leave
  // the scratch directory before scratch_ is destroyed.
  const fs::path old_ = fs::current_path();
};

TEST_F(PersonaVerbs, NewWritesTheTemplateLineForLine) {
  std::ostringstream out;
  // The `team` folder does not exist yet, so the verb has to create it along with the file.
  auto code = persona_new(PersonaNew{"team/reviewer"}, out);
  ASSERT_TRUE(code) << config_text(code.error());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(out.str(),
            "Created team/reviewer.yaml — fill in system_prompt and user.persona, then run "
            "`tessaloom persona validate team/reviewer.yaml`.\n");
  const std::string text = read("team/reviewer.yaml");
  EXPECT_EQ(text, PERSONA_TEMPLATE);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0],
            "# Persona template. `tessaloom persona new <name>` copies this to <name>.yaml.");
  EXPECT_EQ(lines[14], "    what \"not done yet\" looks like for this kind of task.");
  EXPECT_EQ(lines[15], "  # done_when: \"a bar this role adds to the base's; both are enforced\"");
  // The template is itself a valid persona.
  auto checked = check_persona(text, "t");
  ASSERT_TRUE(checked) << config_text(checked.error());
  // The name comes from the template's own text, not from the \"t\" passed in or the file's path.
  EXPECT_EQ(checked->name, "role-name");
}

TEST_F(PersonaVerbs, NewRefusesBadNamesAndExistingFiles) {
  std::ostringstream out;
  for (const auto* bad : {"Reviewer", "a//b", "a/"}) {
    auto code = persona_new(PersonaNew{bad}, out);
    ASSERT_FALSE(code);
    EXPECT_THAT(config_text(code.error()), ::testing::StartsWith("invalid persona name \""));
  }
  // Names are refused before anything is created: `a//b` does not even leave a folder `a` behind.
  EXPECT_TRUE(fs::is_empty(dir_));

  write("reviewer.yaml", "mine");
  auto existing = persona_new(PersonaNew{"reviewer"}, out);
  ASSERT_FALSE(existing);
  EXPECT_EQ(config_text(existing.error()), "reviewer.yaml already exists");
  EXPECT_EQ(read("reviewer.yaml"), "mine");

  // A dangling link is never followed to create its target.
  fs::create_symlink(dir_ / "elsewhere.yaml", "linked.yaml");
  // fs::exists follows links and reports a dangling one as absent, so a check built on it alone
  // would let this write through to elsewhere.yaml.
  auto dangling = persona_new(PersonaNew{"linked"}, out);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(config_text(dangling.error()), "linked.yaml already exists");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.yaml"));
  // The one stream served all five refusals, so none of them printed a \"Created\" line.
  EXPECT_TRUE(out.str().empty());
}

TEST_F(PersonaVerbs, ValidateWalksOnlyPersonaFiles) {
  write("p/_drafts/x.yaml", "agent: x\n");
  write("p/_old.yaml", "agent: x\n");
  write("p/a.yml", "agent: x\n");
  write("p/README.md", "agent: x\n");
  write("p/a.yaml", "name: a\n");
  write("p/sub/b.yaml", "name: b\n");
  std::ostringstream out, err;
  auto code = persona_validate(PersonaValidate{"p"}, out, err);
  ASSERT_TRUE(code) << config_text(code.error());
  // One line for the path as given, not one per file, although both p/a.yaml and p/sub/b.yaml are
  // personas.
  EXPECT_EQ(out.str(), "p: OK\n");
  EXPECT_EQ(err.str(), "");

  // A file named directly is checked whatever its extension; the name rules above apply only to
  // files found by walking a folder.
  write("notes.txt", "name: notes\n");
  std::ostringstream single;
  ASSERT_TRUE(persona_validate(PersonaValidate{"notes.txt"}, single, err));
  EXPECT_EQ(single.str(), "notes.txt: OK\n");
}

TEST_F(PersonaVerbs, ValidateReportsEachInvalidFileAndTheCount) {
  write("p/a.yaml", "task: t\n");
  write("p/b.yaml", "name: ok\n");
  write("p/c.yaml", "name: Bad\n");
  // A link back up the tree is read once, so the walk ends.
  fs::create_directory_symlink(dir_ / "p", "p/loop");
  std::ostringstream out, err;
  auto code = persona_validate(PersonaValidate{"p"}, out, err);
  ASSERT_FALSE(code);
  // Counts files, not visits: reading p/a.yaml and p/c.yaml again through p/loop would raise it
  // above 2.
  EXPECT_EQ(config_text(code.error()), "2 persona(s) invalid");
  // One invalid file withholds the OK line for the whole path, and the valid b.yaml gets no
  // mention.
  EXPECT_EQ(out.str(), "");
  std::istringstream lines(err.str());
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_THAT(first, ::testing::HasSubstr("p/a.yaml: `task` is not a persona key"));
  EXPECT_THAT(second, ::testing::HasSubstr("p/c.yaml: invalid persona name \"Bad\""));
  // A failed third read proves that err held exactly two lines, in path order.
  EXPECT_FALSE(std::getline(lines, rest));
}

TEST_F(PersonaVerbs, ValidateRefusesNothingToCheck) {
  fs::create_directory("empty");
  std::ostringstream out, err;
  auto empty = persona_validate(PersonaValidate{"empty"}, out, err);
  ASSERT_FALSE(empty);
  EXPECT_EQ(config_text(empty.error()), "no personas under empty");
  auto missing = persona_validate(PersonaValidate{"missing"}, out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(config_text(missing.error()), "no persona at missing");

  // The byte 0xff can never occur in UTF-8. Such a file ends validation with its own read error
  // instead of being counted among the invalid personas.
  write("bad/x.yaml", "\xff\n");
  auto unreadable = persona_validate(PersonaValidate{"bad"}, out, err);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(config_text(unreadable.error()),
            "cannot read bad/x.yaml: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace tessaloom
