/*
 * Checks what `validate_command` says about a graph with one judged member, both for accepted
 * configurations and for the wording of refusals. The fixture gives a test its own directory
 * holding two agent configs. `graph` writes the base and graph files there and returns the graph's
 * path, and `validate` runs the command on that path and reduces the outcome to an error text,
 * empty on success. The closing test sends a refused graph through the program as a child process
 * and compares its exit code and output streams instead.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/graph/graph_loading.hpp"
#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "app/verbs/validate.hpp"

namespace {

using namespace tessaloom;

namespace fs = std::filesystem;

void write_file_text(const fs::path& path, std::string_view text) {
  tessaloom::testing::write_file(path, std::string(text));
}

// The fixed tail of the refusal. It starts inside a quoted path because the text before it names
// the file that set the mode, and it fits only a panel of exactly two judges.
constexpr std::string_view kPanelRefusal =
    "`) in a panel of 2 judges: panel judges run at the same time against one worktree, so a judge "
    "that can change it races the others and changes the tree the worker continues from. Give it "
    "a read-only mode, run it as the only judge, or set `allow_writable_judges: true` on the split "
    "to accept that";

// `tessaloom validate` of a graph whose one member is a two-party member named `review`, with its
// base configuration and judges as given. The judge-side defaults and the validate scratch stay
// in the test's own directory.
class JudgeMemberValidation : public ::testing::Test {
 protected:
  JudgeMemberValidation() {
    write_file_text(dir_.path() / "worker.toml",
                    "harnesses = [\"claude-code\"]\nsystem = \"keep it short\"\n");
    write_file_text(dir_.path() / "edit.toml", "harnesses = [\"claude-code\"]\nmode = \"edit\"\n");
    // `validate` calls `fs::is_empty` on `tmp`, which throws for a missing path, so the directory
    // has to exist before the first call. `run` and `config` are left uncreated.
    fs::create_directories(dir_.path() / "tmp");
    for (const auto& [name, value] : vars()) env_.vars.emplace(name, value);
  }

  // Kept as pairs because it serves twice: the constructor copies it into `env_` for calls made in
  // this process, and `ThroughTheProgram` hands it to the child, so both work in the same
  // directories.
  std::vector<std::pair<std::string, std::string>> vars() const {
    return {{"TMPDIR", (dir_.path() / "tmp").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
  }

  // `judges` is placed inline after `judge:`, so it must be YAML flow text on one line.
  // `member_extra` must be whole lines, indented four spaces and ending in a newline, to become
  // keys beside `mode`. A second call overwrites both files, so each graph has to be validated
  // before the next one is written.
  std::string graph(std::string_view base, std::string_view judges,
                    std::string_view member_extra = "") {
    write_file_text(dir_.path() / "base.yaml", base);
    const std::string text =
        "version: 10\nname: demo\nmembers:\n  review:\n    kind: vantorel\n"
        "    base_config: base.yaml\n    agent: {bridlewick_config: worker.toml}\n"
        "    judge: " +
        std::string(judges) + "\n    mode: auto\n" + std::string(member_extra);
    write_file_text(dir_.path() / "graph.yaml", text);
    return (dir_.path() / "graph.yaml").string();
  }

  // The configuration error's text, or "" when the graph validates.
  std::string validate(const std::string& path) {
    std::ostringstream out;
    auto code = validate_command(ValidateArgs{path}, env_, out);
    // Stands ahead of the branch so that the scratch directory must be left empty after a refusal
    // as well as after a success.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
    if (code) {
      EXPECT_EQ(out.str(), "demo: 1 member(s) OK\n");
      return "";
    }
    return fmt_app_error(code.error());
  }

  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }

  tessaloom::testing::TempDir dir_;
  EnvSnapshot env_;
};

// `true` is quoted so that YAML reads it as a string and not as a boolean. Tests about the base
// configuration use this judge because it needs no config file of its own.
constexpr std::string_view kCommandJudge = "{command: [\"true\"]}";

// The bounds may be equal but not reversed: [4, 3] is refused and [2.5, 2.5] passes. An eval
// without a `kind` is boolean, which is why `tidy` is refused as soon as it has a scale.
TEST_F(JudgeMemberValidation, EvalsWithScales) {
  const std::string prefix = "invalid config: member \"review\": invalid config: config error: ";
  EXPECT_EQ(
      validate(graph("evals: [{criterion: speed, kind: numeric, scale: [4, 3]}]\n", kCommandJudge)),
      prefix + "eval `speed` has scale min (4) greater than max (3)");
  EXPECT_EQ(validate(graph("evals: [{criterion: tidy, scale: [0, 1]}]\n", kCommandJudge)),
            prefix + "eval `tidy` is boolean but has a `scale` (only numeric evals take one)");
  EXPECT_EQ(validate(graph("evals: [{criterion: speed, kind: numeric, scale: [2.5, 2.5]}, "
                           "{criterion: tidy}]\n",
                           kCommandJudge)),
            "");
}

TEST_F(JudgeMemberValidation, TaskOverride) {
  // The task comes from the member or from `validate` itself, over whatever the base says.
  EXPECT_EQ(validate(graph("system_prompt: be brief\n", kCommandJudge)), "");
  // A base task of nothing but blanks is accepted even when the member gives no task of its own.
  EXPECT_EQ(validate(graph("task: '  '\n", kCommandJudge)), "");
  EXPECT_EQ(validate(graph("task: '  '\n", kCommandJudge, "    task: Review the notes.\n")), "");
}

TEST_F(JudgeMemberValidation, DuplicateJudgeLabels) {
  // The commands differ, so the label `x` is the only thing the two judges have in common.
  const std::string judges = "[{command: [a], label: x}, {command: [b], label: x}]";
  const std::string base =
      "provider: {kind: split, skill: {}, judges: [{kind: command, command: [a], label: x}, "
      "{kind: command, command: [b], label: x}]}\n";
  EXPECT_EQ(validate(graph(base, judges)),
            "invalid config: member \"review\": invalid config: config error: judge `label` `x` is "
            "used by more "
            "than one judge; labels are unique within `judges`");
}

TEST_F(JudgeMemberValidation, TheBasesProviderGivesWayToTheComposedOne) {
  // The member's `agent:` and `judge:` decide the provider: a base's own `provider`, even one
  // that could not run the agent's turns, is replaced whole.
  EXPECT_EQ(validate(graph("provider: {kind: llmlint}\n", kCommandJudge)), "");
}

TEST_F(JudgeMemberValidation, WritableJudgesInAPanel) {
  const std::string judges = "[{bridlewick_config: edit.toml}, {bridlewick_config: edit.toml}]";
  // Left without its closing brace so that each case below can end the mapping itself, the second
  // one after adding a key.
  const std::string panel =
      "provider: {kind: split, skill: {}, judges: [{judge_config: " + path("edit.toml") +
      "}, {judge_config: " + path("edit.toml") + "}]";
  const std::string refused = validate(graph(panel + "}\n", judges));
  // Only the two ends of the message are compared, which leaves the path after "set by" open.
  EXPECT_TRUE(
      refused.starts_with("invalid config: member \"review\": invalid config: config error: judge "
                          "`bridlewick` runs in the writable `edit` mode (set by `"))
      << refused;
  EXPECT_TRUE(refused.ends_with(kPanelRefusal)) << refused;
  // The fixture never creates `run`, so finding this file shows that judge defaults are written
  // below XDG_RUNTIME_DIR even when the graph is refused.
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "run" / "vantorel" / "judge-defaults-v1.toml"));

  EXPECT_EQ(validate(graph(panel + ", allow_writable_judges: true}\n", judges,
                           "    judge_settings: {allow_writable_judges: true}\n")),
            "");
}

// With one judge there is nothing to share a work tree with: the key is refused in the words of
// the member's own graph, not as a key of the judging layer's provider kind.
TEST_F(JudgeMemberValidation, WritableJudgesNeedSeveralJudges) {
  // The base is an empty file here. "invalid config:" does not appear again after the member's
  // name, unlike in the refusals that come back as a "config error" of the judging layer.
  EXPECT_EQ(validate(graph("", "{bridlewick_config: edit.toml}",
                           "    judge_settings: {allow_writable_judges: true}\n")),
            "invalid config: member \"review\": `judge_settings` sets `allow_writable_judges`, "
            "which lets several judges share a writable work tree, but this member has 1 judge: "
            "drop the key");
}

TEST_F(JudgeMemberValidation, RelativeSkillOfTheBase) {
  write_file_text(dir_.path() / "skills" / "review" / "SKILL.md", "---\nname: r\n---\nRead.\n");
  EXPECT_EQ(validate(graph("skill: skills/review\n", kCommandJudge)), "");
  // The relative `skills/none` is reported as a path in the test directory, where the base and the
  // graph both lie, with `SKILL.md` added for the file that could not be read.
  const std::string missing = validate(graph("skill: skills/none\n", kCommandJudge));
  EXPECT_EQ(
      missing,
      "invalid config: member \"review\": invalid config: config error: could not load skill `" +
          path("skills/none") + "`: invalid input: could not read `" +
          path("skills/none/SKILL.md") + "`: No such file or directory (os error 2)");
}

TEST_F(JudgeMemberValidation, ThroughTheProgram) {
  const std::string base = "evals: [{criterion: speed, kind: numeric, scale: [10, 1]}]\n";
  // Only the child process validates here; the graph is written beforehand by this process and
  // passed by path. The scale [10, 1] gives the same kind of refusal as in `EvalsWithScales`, now
  // prefixed with the program's name on standard error.
  auto run = tessaloom::testing::run_tessaloom_to_end({"validate", graph(base, kCommandJudge)},
                                                      dir_.path() / "runs", dir_.path(), vars());
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "tessaloom: invalid config: member \"review\": invalid config: config error: eval "
            "`speed` has scale "
            "min (10) greater than max (1)\n");
  // This test bypasses the fixture's `validate`, so it has to repeat the scratch check for the
  // child.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

}  // namespace
