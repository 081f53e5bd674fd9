/*
 * Loads whole graph files from disk and checks either the typed result or the error text a user
 * would see. The fixture gives each test a temporary directory with a worker configuration, and
 * helpers write a graph there and load it with a captured environment. The failures follow the
 * stages of loading: reading the YAML, applying overrides, typing, checks across members, and
 * composing the members' own configuration. Many tests also confirm that loading leaves nothing in
 * its scratch directory, on failure as well as on success.
 */
#include "app/graph/graph_loading.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/testing/config_text.hpp"
#include "app/verbs/validate.hpp"
#include "base/testing/temp_dir.hpp"

namespace {

using namespace tessaloom;
namespace fs = std::filesystem;

using tessaloom::testing::config_text;

constexpr std::string_view kWorker = "harnesses = [\"claude-code\"]\nsystem = \"keep it short\"\n";

// The environment is a snapshot passed to the loader, so tests can set variables in it without
// touching the process environment. Members are set up around worker.toml, which graphs name by a
// path relative to their own directory.
class GraphLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion, so that the steps below do not write to paths built from an empty
    // directory name.
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    // Scratch space is kept apart from the graph files; otherwise scratch_left() would count the
    // files the test itself wrote.
    fs::create_directory(dir_ / "tmp");
    env_.vars.emplace("TMPDIR", (dir_ / "tmp").string());
    write("worker.toml", kWorker);
  }
  base::testing::TempDir temp_{"graph-load"};

  // Binary mode keeps bytes such as a byte order mark and line endings as given. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before its path is
  // returned. Writing the same name again replaces the content, which the loops below rely on.
  std::string write(const std::string& name, std::string_view text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // A graph of single-agent members whose configuration is worker.toml beside the graph.
  std::string graph(std::string_view members, std::string_view root = "") {
    // Extra root fields go between name and members and must end in a newline. The version digit
    // is at position 9, which a case below depends on when it replaces it.
    return "version: 8\nname: demo\n" + std::string(root) + "members:\n" + std::string(members);
  }

  // Background handling is skipped by default, so TESSALOOM_BACKGROUND matters only to a test that
  // asks for it.
  AppResult<GraphConfig> load(const std::string& reference, std::vector<SetOverride> sets = {},
                              bool skip_background = true) {
    return load_graph(reference, sets, skip_background, env_, std::string(kValidateTask));
  }

  bool scratch_left() const { return !fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  EnvSnapshot env_;
};

// Here a waits for b, so the graph has one dependency and no cycle.
constexpr std::string_view kTwo =
    "  b: {kind: bridlewick, bridlewick_config: worker.toml}\n"
    "  a: {kind: bridlewick, bridlewick_config: worker.toml, deps: [b]}\n";

TEST_F(GraphLoading, ValidGraphLoadsAndLeavesNoScratch) {
  const std::string path = write("g.yaml", graph(kTwo));
  auto loaded = load(path);
  ASSERT_TRUE(loaded.has_value()) << config_text(loaded.error());
  EXPECT_EQ(loaded->members.size(), 2u);
  EXPECT_FALSE(scratch_left());

  std::ostringstream out;
  // The command loads the same file again and writes its summary to the given stream, with the
  // number of members taken from the graph.
  auto code = validate_command(ValidateArgs{path}, env_, out);
  ASSERT_TRUE(code.has_value()) << config_text(code.error());
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(out.str(), "demo: 2 member(s) OK\n");
  EXPECT_FALSE(scratch_left());
}

TEST_F(GraphLoading, NamePrintedAsWrittenAndByteOrderMarkDropped) {
  const std::string path =
      write("bom.yaml", "\xEF\xBB\xBFversion: 1\nname: ' spaced '\nmembers:\n" + std::string(kTwo));
  // The spaces inside the quoted name survive into the summary, and the three leading bytes do not
  // disturb the first key.
  std::ostringstream out;
  auto code = validate_command(ValidateArgs{path}, env_, out);
  ASSERT_TRUE(code.has_value()) << config_text(code.error());
  EXPECT_EQ(out.str(), " spaced : 2 member(s) OK\n");
}

TEST_F(GraphLoading, ErrorsBeforeComposition) {
  struct Case {
    std::string text;
    std::string expected_prefix;  // after the reference and ": " where `prefixed`
    bool prefixed;
  };
  // The prefixed rows fail while the file is read or typed, and their message starts with the
  // graph's path. An empty expected text there means that only the path is checked, not the
  // parser's wording. The other rows are compared in full. The personas row turns "version: 8"
  // into "version: 5", one below the version that field needs.
  const std::vector<Case> cases = {
      {graph(kTwo, "bogus: 1\n"),
       "unknown field `bogus`, expected one of `version`, `name`, `env`, `personas`, `events`, "
       "`members`",
       true},
      {"version: 1\nname: x\nmembers: {}\nmembers: {}\n", "", true},
      {"version: [1\n", "", true},
      {graph(kTwo, "personas: ''\n").replace(9, 1, "5"),
       "this graph uses `personas`, which requires graph schema version 6", false},
      {graph("  a: {kind: bridlewick, bridlewick_config: worker.toml, deps: [a]}\n"),
       "the `deps` of a form a cycle, so none of them can ever start", false},
      {graph("  a: {kind: bridlewick, bridlewick_config: worker.toml, deps: [zz]}\n"),
       "member a depends on zz, which this graph has no member called", false},
  };
  for (const auto& c : cases) {
    const std::string path = write("bad.yaml", c.text);
    auto loaded = load(path);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    const std::string text = config_text(loaded.error());
    if (c.prefixed) {
      EXPECT_TRUE(text.starts_with(path + ": " + c.expected_prefix)) << text;
    } else {
      EXPECT_EQ(text, c.expected_prefix);
    }
    EXPECT_FALSE(scratch_left()) << c.text;
  }
}

TEST_F(GraphLoading, DuplicateKeysAreRefusedBeforeTyping) {
  // The configuration w does not exist, but the repeated task is refused before any member is
  // composed, so that never shows.
  const std::string path =
      write("dup.yaml", graph("  a: {kind: bridlewick, bridlewick_config: w, task: x, task: y}\n"));
  auto loaded = load(path);
  ASSERT_FALSE(loaded.has_value());
  const std::string text = config_text(loaded.error());
  EXPECT_TRUE(text.starts_with(path + ": ")) << text;
  EXPECT_NE(text.find("task"), std::string::npos) << text;
  // The wording "duplicate field" must be absent, which shows that the repeated key was caught
  // earlier than the typing step.
  EXPECT_EQ(text.find("duplicate field"), std::string::npos) << text;
}

TEST_F(GraphLoading, MissingGraphIsTheResolverMessage) {
  const std::string path = (dir_ / "absent.yaml").string();
  auto loaded = load(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(config_text(loaded.error()).starts_with("cannot read " + path + " (" + path + "): "))
      << config_text(loaded.error());
}

TEST_F(GraphLoading, BackgroundVariableOnlyForDetachedRuns) {
  // No member is called ghost. The first load ignores the variable and succeeds; the second reads
  // it and fails.
  env_.vars.emplace("TESSALOOM_BACKGROUND", "ghost");
  const std::string path = write("g.yaml", graph(kTwo));
  EXPECT_TRUE(load(path).has_value());
  auto detached = load(path, {}, /*skip_background=*/false);
  ASSERT_FALSE(detached.has_value());
  EXPECT_EQ(config_text(detached.error()),
            "TESSALOOM_BACKGROUND names \"ghost\", which this graph has no member called");
}

TEST_F(GraphLoading, SetOverridesApplyBeforeTyping) {
  const std::string path = write("g.yaml", graph(kTwo));
  // The graph has no task for a, so this override adds the field, and the typed member then
  // carries it.
  auto loaded = load(path, {SetOverride{"members.a.task", "do it"}});
  ASSERT_TRUE(loaded.has_value()) << config_text(loaded.error());
  EXPECT_EQ(std::get<BridlewickMember>(loaded->members.at("a")).task, "do it");
  // The version is already a number in the document, so the new value has to be a number too.
  auto wrong_kind = load(path, {SetOverride{"version", "x"}});
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(config_text(wrong_kind.error()), "--set version=\"x\": not a number");
}

TEST_F(GraphLoading, MemberCompositionFailuresNameTheFirstMemberByName) {
  // The member zed is written first and its file is missing too, yet abc is reported: the order is
  // by name, not by position in the file, which keeps the message stable.
  const std::string path =
      write("g.yaml", graph("  zed: {kind: bridlewick, bridlewick_config: missing-z.toml}\n"
                            "  abc: {kind: bridlewick, bridlewick_config: missing-a.toml}\n"));
  auto loaded = load(path);
  ASSERT_FALSE(loaded.has_value());
  const std::string text = config_text(loaded.error());
  EXPECT_TRUE(text.starts_with("member \"abc\": invalid config: ")) << text;
  EXPECT_NE(text.find("missing-a.toml"), std::string::npos) << text;
  EXPECT_FALSE(scratch_left());
}

TEST_F(GraphLoading, JudgeMemberDocumentsAreComposedToo) {
  write("base.yaml", "system_prompt: be brief\n");
  const std::string judged =
      "  w: {kind: vantorel, base_config: BASE, persona: PERSONA, agent: [worker.toml], "
      "judge: {command: [\"true\"]}, mode: auto}\n";
  // Fills in the two capitalised placeholders. The search is case-sensitive, so the keys
  // base_config and persona are left alone.
  const auto member = [&](std::string base, std::string persona) {
    std::string text = judged;
    text.replace(text.find("BASE"), 4, base);
    text.replace(text.find("PERSONA"), 7, persona);
    return graph(text);
  };
  // No reviewer file is written here, so this persona has to come from the shipped ones.
  auto good = load(write("good.yaml", member("base.yaml", "reviewer")));
  EXPECT_TRUE(good.has_value()) << config_text(good.error());
  // A name that is not shipped, with no catalog: the `<name>.yaml` that `persona new` writes.
  write("my-role.yaml", "name: my-role\nsystem_prompt: be thorough\n");
  auto own = load(write("own.yaml", member("base.yaml", "my-role")));
  EXPECT_TRUE(own.has_value()) << config_text(own.error());
  // One row breaks the base configuration and the other the persona; both are reported against the
  // member w.
  for (const auto& text :
       {member("absent-base.yaml", "reviewer"), member("base.yaml", "no-such-persona")}) {
    auto loaded = load(write("judged.yaml", text));
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_TRUE(config_text(loaded.error()).starts_with("member \"w\": invalid config: "))
        << config_text(loaded.error());
    EXPECT_FALSE(scratch_left());
  }
}

TEST_F(GraphLoading, WrapMemberError) {
  // A quote inside a member's name is escaped, so the quoted name in the message still has a clear
  // end.
  EXPECT_EQ(config_text(wrap_member_error("w\"x", AppError::config("boom"))),
            "member \"w\\\"x\": invalid config: boom");
}

TEST_F(GraphLoading, ShippedExampleValidates) {
  const fs::path examples = fs::path(TESSALOOM_SOURCE_DIR) / "examples";
  const fs::path cwd = fs::current_path();
  // The graph is named by a relative path, so the working directory has to be the examples folder.
  // It belongs to the whole process, and is put back before the first fatal assertion, which would
  // otherwise return with it still changed.
  fs::current_path(examples);
  // Its judge's command is found on PATH, where the demo puts its folder of stand-ins.
  env_.vars.insert_or_assign("PATH", (examples / "demo" / "bin").string() + ":/usr/bin:/bin");
  std::ostringstream out;
  auto code = validate_command(ValidateArgs{"demo.yaml"}, env_, out);
  fs::current_path(cwd);
  ASSERT_TRUE(code.has_value()) << config_text(code.error());
  EXPECT_EQ(out.str(), "demo: 4 member(s) OK\n");
  EXPECT_FALSE(scratch_left());
}

}  // namespace
