/*
 * Exercises the composing of one harness TOML document into the text a member will run with,
 * together with the helpers that settle its task, its streaming flag and its path joins. The
 * fixture writes source documents into a temporary directory, points a request at that directory
 * and resolves refs through a RefCache. Success cases compare exact text or parse it again, and
 * failure cases compare the message a user would read.
 */
#include "app/member_config/harness_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/member_config/join_normalized.hpp"
#include "app/testing/test_files.hpp"
#include "base/toml/toml_parser.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// std::get throws when the error holds another alternative, so each use also checks that the
// failure is a ConfigError.
std::string error_text(const AppError& error) {
  return std::get<ConfigError>(error.error).text;
}

class HarnessConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.base_dir = dir_.string();
    request_.dir = ".";
    request_.member_dir = dir_ / "members" / "m";
    request_.task = "run task";
  }
  void write(const std::string& name, const std::string& text) {
    testing::write_file(dir_ / name, text);
  }
  // Calls made in one test share cache_, while a new test starts with an empty one because gtest
  // builds a fresh fixture for it.
  AppResult<ComposedHarnessConfig> compose(const std::string& ref, ComposeOverrides o = {}) {
    return compose_harness_config(ref, std::nullopt, o, request_, cache_);
  }

  testing::TempDir scratch_;
  // A reference into scratch_, so scratch_ has to stay declared above it: members are initialised
  // in declaration order.
  const fs::path& dir_ = scratch_.path();
  MemberConfigRequest request_;
  RefCache cache_;
};

// Covers one path of each shape. A relative path is put under the document's directory with its
// leading `./` dropped and its `..` kept; an absolute path, a `bin` without a slash and a `~/`
// path stay as written. Comparing the whole text also catches a lost comment, changed spacing or
// reordered keys.
TEST_F(HarnessConfigTest, LocalDocumentsGetTheirPathsRebasedAndKeepEveryOtherByte) {
  write("h.toml",
        "# the team's harnesses\n"
        "harnesses = [\"codex\"]   # one family\n"
        "schema_file = \"./s/../x.json\"\n"
        "history_dir = \"/abs/history\"\n"
        "\n"
        "[harness.codex]\n"
        "bin = \"../stand/codex\"\n"
        "[harness.codex.variant.fast]\n"
        "env_file = \"env/fast.env\"  # keep\n"
        "bin = \"codex-beta\"  # a name on PATH\n"
        "[harness.codex.variant.home]\n"
        "bin = \"~/tools/codex\"  # the driver reads it under the home folder\n");
  auto composed = compose("h.toml");
  ASSERT_TRUE(composed) << error_text(composed.error());
  EXPECT_EQ(composed->text,
            "# the team's harnesses\n"
            "harnesses = [\"codex\"]   # one family\n"
            "schema_file = \"" +
                dir_.string() +
                "/s/../x.json\"\n"
                "history_dir = \"/abs/history\"\n"
                "\n"
                "[harness.codex]\n"
                "bin = \"" +
                dir_.string() +
                "/../stand/codex\"\n"
                "[harness.codex.variant.fast]\n"
                "env_file = \"" +
                dir_.string() +
                "/env/fast.env\"  # keep\n"
                "bin = \"codex-beta\"  # a name on PATH\n"
                "[harness.codex.variant.home]\n"
                "bin = \"~/tools/codex\"  # the driver reads it under the home folder\n");
}

TEST_F(HarnessConfigTest, RefusalsNameTheDocumentAndTheKey) {
  // The overrides matter as much as the text, since they select the step that meets the bad value:
  // a scratch directory has to be written into `env`, and a model has to be matched to the
  // `harnesses` chain.
  struct Case {
    std::string text;
    ComposeOverrides overrides;
    std::string message;
  };
  ComposeOverrides scratch;
  scratch.scratch_dir = "/runs/m";
  ComposeOverrides model;
  model.model = "gpt-x";
  // The inline `env` is refused although its value is a string, because TOML closes an inline
  // table to later additions. Likewise `harness = { codex = 1 }` gets the same message as `harness
  // = 1`, while the `[harness]` form gets as far as the complaint about `harness.codex`.
  const std::vector<Case> cases = {
      {"[harness.codex.variant.fast]\nenv_file = 3\n",
       {},
       "c.toml: `harness.codex.variant.fast.env_file` must be a path"},
      {"schema_file = true\n", {}, "c.toml: `schema_file` must be a path"},
      {"env = { A = \"1\" }\n", scratch, "c.toml: `env` must be a table of environment values"},
      {"harness = 1\n", model,
       "c.toml declares no `harnesses` chain, so there is nothing a model could be paired with"},
      {"harnesses = []\n", model,
       "c.toml declares an empty `harnesses` chain, so there is nothing a model could be paired "
       "with"},
      {"harnesses = [\"codex\", 2]\n", model,
       "c.toml: every entry in `harnesses` must be a string"},
      {"harnesses = [\"codex\", \"claude-code:fast\"]\n", model,
       "model \"gpt-x\": c.toml declares a chain spanning claude-code, codex, and one model cannot "
       "name a model of each. A model override must be paired with a config whose chain is one "
       "harness family."},
      {"harnesses = [\"codex\"]\nharness = 1\n", model,
       "c.toml: `harness` must be a table of per-harness settings"},
      {"harnesses = [\"codex\"]\nharness = { codex = 1 }\n", model,
       "c.toml: `harness` must be a table of per-harness settings"},
      {"harnesses = [\"codex\"]\n[harness]\ncodex = 1\n", model,
       "c.toml: `harness.codex` must be a table"},
      {"= nope\n", {}, "c.toml is not valid TOML: "},
  };
  for (const auto& c : cases) {
    write("c.toml", c.text);
    // Every case rewrites the same c.toml, so a new cache keeps text read for an earlier case from
    // answering for this one.
    RefCache fresh;
    auto composed = compose_harness_config("c.toml", std::nullopt, c.overrides, request_, fresh);
    ASSERT_FALSE(composed) << c.text;
    // Only the start is compared because the invalid TOML case goes on with the parser's own
    // detail.
    EXPECT_THAT(error_text(composed.error()), ::testing::StartsWith(c.message)) << c.text;
  }
}

// "codex" and "codex:fast" are two entries of one family, so a model override is allowed and
// replaces "old" under `harness.codex`. The document has no `mode` or `env`, so those two have to
// be added.
TEST_F(HarnessConfigTest, OverridesSetModelModeAndScratchDirectory) {
  write("w.toml", "harnesses = [\"codex\", \"codex:fast\"]\n[harness.codex]\nmodel = \"old\"\n");
  ComposeOverrides overrides;
  overrides.model = "gpt-5";
  overrides.mode = "edit";
  overrides.scratch_dir = "/runs/r/members/m";
  auto composed = compose("w.toml", overrides);
  ASSERT_TRUE(composed) << error_text(composed.error());
  auto reread = base::parse_toml(composed->text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread->root.find_path({"harness", "codex", "model"})->as_string(), "gpt-5");
  EXPECT_EQ(*reread->root.find_path({"mode"})->as_string(), "edit");
  EXPECT_EQ(*reread->root.find_path({"env", "TESSALOOM_SCRATCH_DIR"})->as_string(),
            "/runs/r/members/m");
}

// With the version flag on, `{task}` becomes the run's task and `{{task}}` is the escape for a
// literal `{task}`. Without a run task the placeholder turns into nothing, which leaves two spaces
// after "check", but a member that has no text either is an error. With the flag off the braces
// pass through untouched.
TEST_F(HarnessConfigTest, TasksAndStreamingFollowTheMemberAndItsFile) {
  request_.version_4_or_later = true;
  EXPECT_EQ(*compose_member_task("check {task} and {{task}}", request_),
            "check run task and {task}");
  request_.task.reset();
  EXPECT_EQ(*compose_member_task("check {task} and {{task}}", request_), "check  and {task}");
  EXPECT_EQ(error_text(compose_member_task(std::nullopt, request_).error()),
            "no task: supply one with --task/--task-file, or give the member its own `task`");
  request_.version_4_or_later = false;
  EXPECT_EQ(*compose_member_task("as {task} is", request_), "as {task} is");

  // A schema alone turns streaming off, just as `stream = false` does, and asking for both
  // streaming and a schema is an error. An empty `schema_file` is refused, not treated as absent.
  EXPECT_EQ(harness_no_stream("", "h.toml"), false);
  EXPECT_EQ(harness_no_stream("schema_file = \"s.json\"\n", "h.toml"), true);
  EXPECT_EQ(harness_no_stream("stream = false\n", "h.toml"), true);
  EXPECT_THAT(
      error_text(harness_no_stream("stream = true\nschema_file = \"s\"\n", "h.toml").error()),
      HasSubstr("`stream = true` and `schema_file` cannot both hold"));
  EXPECT_EQ(error_text(harness_no_stream("schema_file = \"\"\n", "h.toml").error()),
            "h.toml: `schema_file` must be a path — the JSON Schema this member's answer is "
            "validated against");
}

// The join works on text alone: `.` parts, doubled slashes and a trailing slash go, but `..`
// stays, since removing `s/..` would change the target if `s` were a symlink. An empty path stays
// empty and does not become the base, and `./.` leaves no parts, giving "/p/".
TEST(JoinNormalized, JoinsLexically) {
  EXPECT_EQ(join_normalized(std::nullopt, "a/b"), "a/b");
  EXPECT_EQ(join_normalized("/p", ""), "");
  EXPECT_EQ(join_normalized("/p", "/abs"), "/abs");
  EXPECT_EQ(join_normalized("/p", "./s/../x.json"), "/p/s/../x.json");
  EXPECT_EQ(join_normalized("/p/", "a//b/"), "/p/a/b");
  EXPECT_EQ(join_normalized("/p", "./."), "/p/");
}

}  // namespace
}  // namespace tessaloom
