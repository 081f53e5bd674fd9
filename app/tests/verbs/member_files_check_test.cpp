// `validate` and `run` of the built program on graphs whose members' files the run could not use:
// both load each member's worker configuration, judging configuration and judge commands as the
// run's engines will, and refuse before any member takes a turn, naming the member and the file
// the user wrote, at the line that needs changing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "base/json/json.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom {
namespace {

// Why crush is refused a mode that restrains it.
const std::string kCrushNoGate =
    "`crush run` approves every permission request itself, so it has no gate to hold that mode "
    "to; its default and bypass modes both run every tool call";

// A member that would take its turn first, were the run to start: a refusal must come before it.
constexpr const char* kFirstMember = R"(  a-first:
    kind: bridlewick
    bridlewick_config: good.toml
    task: first
)";

std::string harness_graph(const std::string& config) {
  return std::string("version: 10\nname: checked\nmembers:\n") + kFirstMember +
         "  one:\n    kind: bridlewick\n    bridlewick_config: " + config +
         "\n    task: hello\n    deps: [a-first]\n";
}

std::string judge_graph(const std::string& worker, const std::string& judges,
                        const std::string& mode = "auto", const std::string& agent = "") {
  return std::string("version: 10\nname: checked\nmembers:\n") + kFirstMember +
         "  tidy:\n    kind: vantorel\n    base_config: base.yaml\n    agent:\n"
         "      bridlewick_config: " +
         worker + "\n" + agent + "    judge:\n" + judges + "    mode: " + mode +
         "\n    max_turns: 2\n    task: tidy up\n    deps: [a-first]\n";
}

// A graph whose `env` sets one variable for its members.
std::string with_env(const std::string& graph, const std::string& name, const std::string& value) {
  const std::string head = "name: checked\n";
  std::string out = graph;
  out.insert(out.find(head) + head.size(), "env:\n  " + name + ": " + value + "\n");
  return out;
}

constexpr const char* kCommandJudge = "      - command: [sh, -c, 'true']\n";

// What the environment a run's members see is made of, outside the files: the programs on PATH
// (each stand-in answering "done"), the home folder, and the state and configuration folders
// under the test's own folder.
testing::EnvPairs member_env(bridlewick::testing::MockHarnessBin& bin,
                             const std::filesystem::path& root) {
  bin.set_script(base::Json::parse(R"({"turns": [
      {"stdout": ["{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}"]}]})"));
  testing::EnvPairs env = bin.child_env();
  env.emplace_back("HOME", root.string());
  env.emplace_back("XDG_STATE_HOME", (root / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (root / "config").string());
  env.emplace_back("TMPDIR", root.string());
  return env;
}

struct Case {
  std::string what;
  std::string graph;
  std::string refusal;  // what follows "tessaloom: invalid config: " on standard error
};

TEST(MemberFilesCheck, ValidateAndRunRefuseWhatTheRunCouldNotUseBeforeAnyTurn) {
  testing::TempDir dir;
  const auto root = dir.path();
  const std::string at = root.string() + "/";
  const auto write = [&](const std::string& name, const std::string& text) {
    testing::write_file(root / name, text);
  };
  write("good.toml", "harnesses = [\"claude-code\"]\n");
  write("misspelt.toml", "harness = [\"claude-code\"]\n");
  write("no-such-id.toml", "harnesses = [\"claude\"]\n");
  write("yolo.toml", "harnesses = [\"claude-code\"]\nmode = \"yolo\"\n");
  write("quoted-timeout.toml", "harnesses = [\"claude-code\"]\ntimeout = \"60\"\n");
  write("empty-chain.toml", "# no harness yet\nharnesses = []\n");
  write("crush-edit.toml", "harnesses = [\"crush\"]\nmode = \"edit\"\n");
  write("crush.toml", "harnesses = [\"crush\"]\n");
  write("extends.toml", "extends = \"base.toml\"\nharnesses = [\"claude-code\"]\n");
  write("base.toml", "# shared\nmode = \"yolo\"\n");
  write("base.yaml", "user:\n  done_when: the notes are tidy\n");
  write("schema.toml", "harnesses = [\"claude-code\"]\nschema_file = \"schema.json\"\n");
  write("schema.json", "{\"type\": \"object\"}\n");
  write("parallel.toml", "harnesses = [\"claude-code\", \"codex\"]\nrun_mode = \"parallel\"\n");
  // claude takes its schema only on its command line, where one argument holds 131,071 bytes.
  write("big-schema.toml", "harnesses = [\"claude-code\"]\nschema_file = \"big.json\"\n");
  write("big.json", "{\"description\": \"" + std::string(140'000, 'd') + "\"}\n");
  write("judges/not-executable.py", "#!/bin/sh\n");
  ::chmod((root / "judges/not-executable.py").c_str(), 0644);
  const std::string long_name(300, 'n');

  const std::vector<Case> cases = {
      {"a misspelt key", harness_graph("misspelt.toml"),
       "member \"one\": invalid config: " + at +
           "misspelt.toml:1:11: invalid type: sequence, expected a map (at `harness`)\n"
           "  1 | harness = [\"claude-code\"]\n"
           "    |           ^"},
      {"no such harness id", harness_graph("no-such-id.toml"),
       "member \"one\": invalid config: " + at +
           "no-such-id.toml:1:14: unknown harness id `claude`. valid ids: claude-code, codex, "
           "opencode, goose, qwen, crush, copilot, cursor\n"
           "  1 | harnesses = [\"claude\"]\n"
           "    |              ^"},
      {"a mode no harness has", harness_graph("yolo.toml"),
       "member \"one\": invalid config: " + at +
           "yolo.toml:2:8: unknown variant `yolo`, expected one of `read-only`, `plan`, "
           "`default`, `edit`, `auto`, `bypass` (at `mode`)\n"
           "  2 | mode = \"yolo\"\n"
           "    |        ^"},
      {"a quoted number", harness_graph("quoted-timeout.toml"),
       "member \"one\": invalid config: " + at +
           "quoted-timeout.toml:2:11: invalid type: string \"60\", expected u64 (at `timeout`)\n"
           "  2 | timeout = \"60\"\n"
           "    |           ^"},
      {"an empty chain", harness_graph("empty-chain.toml"),
       "member \"one\": invalid config: " + at +
           "empty-chain.toml:2:1: no harness selected: pass --all or --harness <id>, or set "
           "`all`/`harnesses` in bridlewick.toml (harness ids: claude-code, codex, opencode, "
           "goose, qwen, crush, copilot, cursor)\n"
           "  2 | harnesses = []\n"
           "    | ^"},
      {"a mode the harness lacks", harness_graph("crush-edit.toml"),
       "member \"one\": invalid config: " + at +
           "crush-edit.toml:2:1: harness `crush` does not support `--mode edit`: " + kCrushNoGate +
           ". supported modes: default, bypass\n"
           "  2 | mode = \"edit\"\n"
           "    | ^"},
      {"a fault in the file a configuration extends", harness_graph("extends.toml"),
       "member \"one\": invalid config: " + at +
           "base.toml:2:8: unknown variant `yolo`, expected one of `read-only`, `plan`, "
           "`default`, `edit`, `auto`, `bypass` (at `mode`)\n"
           "  2 | mode = \"yolo\"\n"
           "    |        ^"},
      {"a judge member's mode its worker's harness lacks",
       judge_graph("crush.toml", "      - command: [demo-judge]\n", "edit"),
       "member \"tidy\": invalid config: " + at +
           "crush.toml: `mode` as the graph sets it for this member: harness `crush` does not "
           "support `--mode edit`: " +
           kCrushNoGate + ". supported modes: default, bypass"},
      // A judge member's worker turns stream as its `agent.stream` says, keep a session and ask
      // for control: the driver refuses each such turn of these configurations, whatever the
      // judging layer leaves out after a refusal of control or of the session.
      {"a judge member's streamed worker over a configuration with a schema",
       judge_graph("schema.toml", kCommandJudge),
       "member \"tidy\": invalid config: " + at +
           "schema.toml:2:1: invalid --stream: --stream is incompatible with --schema: "
           "structured-output validation and its retry loop need the complete answer, not an "
           "incremental stream. This member's worker turns stream as its `agent.stream` asks "
           "(true unless the graph says false).\n"
           "  2 | schema_file = \"schema.json\"\n"
           "    | ^"},
      {"a schema longer than claude's command line takes", harness_graph("big-schema.toml"),
       "member \"one\": invalid config: " + at +
           "big-schema.toml:2:1: the answer schema is 140018 bytes as compact JSON, and harness "
           "`claude-code` takes its schema only on its command line (`--json-schema`), where one "
           "argument may hold at most " +
           std::to_string(32 * ::sysconf(_SC_PAGESIZE) - 1) +
           " bytes; nothing was run. Shorten the schema (its "
           "`$defs` and descriptions count), or run a harness that is given the schema in its "
           "prompt\n"
           "  2 | schema_file = \"big.json\"\n"
           "    | ^"},
      {"a judge member's worker run in parallel, which its session cannot take",
       judge_graph("parallel.toml", kCommandJudge),
       "member \"tidy\": invalid config: " + at +
           "parallel.toml:2:1: --session needs exactly one harness in the parallel run mode (a "
           "named session belongs to one harness), but 2 were selected: claude-code, codex. Use "
           "--run-mode fallback to bind a named session to a priority chain (it anchors to the "
           "first session-capable harness).\n"
           "  2 | run_mode = \"parallel\"\n"
           "    | ^"},
      // The graph's `VANTOREL_*` are laid over each judge member as its run lays them.
      {"a provider kind in the graph's env that names none",
       with_env(judge_graph("good.toml", kCommandJudge), "VANTOREL_PROVIDER", "bogus"),
       "member \"tidy\": invalid config: VANTOREL_PROVIDER must be `bridlewick`, `command`, or "
       "`split`, got `bogus`"},
      {"a provider kind in the graph's env that only a judge can be",
       with_env(judge_graph("good.toml", kCommandJudge), "VANTOREL_PROVIDER", "llmlint"),
       "member \"tidy\": invalid config: config error: provider kind `llmlint` is a judge and "
       "cannot run the agent's turns: it is not valid as the top-level `provider` (or the "
       "`--provider` / `VANTOREL_PROVIDER` override); put it under `provider.judges:` (or "
       "`provider.judge:`) of a `kind: split` provider"},
      {"a judge configuration in the graph's env that a split provider takes no key for",
       with_env(judge_graph("good.toml", kCommandJudge), "VANTOREL_JUDGE_CONFIG", "judge.toml"),
       "member \"tidy\": invalid config: config error: `judge_config` is not valid under provider "
       "kind `split`"},
      {"a relative skill in the graph's env that is not there",
       with_env(judge_graph("good.toml", kCommandJudge), "VANTOREL_SKILL", "skills/none"),
       "member \"tidy\": invalid config: config error: could not load skill `skills/none`: "
       "invalid input: could not read `skills/none/SKILL.md`: No such file or directory (os "
       "error 2)"},
      {"a judge command that is nowhere",
       judge_graph("good.toml", "      - command: [judges/sup.py, --strict]\n"),
       "member \"tidy\": invalid config: judge entry 1: \"judges/sup.py\" cannot be run: No such "
       "file or directory (os error 2) — a command judge's program is read against the directory "
       "the run starts in when it holds a \"/\", else looked up on PATH"},
      {"a judge command that may not be run",
       judge_graph("good.toml",
                   "      - command: [sh, -c, 'true']\n      - command: "
                   "[judges/not-executable.py]\n"),
       "member \"tidy\": invalid config: judge entry 2: \"judges/not-executable.py\" cannot be "
       "run: Permission denied (os error 13) — a command judge's program is read against the "
       "directory the run starts in when it holds a \"/\", else looked up on PATH"},
      {"a watchdog timeout in the graph's env that is no number of seconds",
       "version: 10\nname: checked\nenv:\n  TESSALOOM_HEARTBEAT_TIMEOUT: abc\nmembers:\n" +
           std::string(kFirstMember),
       "TESSALOOM_HEARTBEAT_TIMEOUT must be a positive number of seconds, got \"abc\""},
      {"a member name no file can have",
       "version: 10\nname: checked\nmembers:\n" + std::string(kFirstMember) + "  " + long_name +
           ":\n    kind: bridlewick\n    bridlewick_config: good.toml\n    task: hi\n",
       "member name \"" + long_name +
           "\": 300 characters are more than a run can use — a name is a directory this run "
           "creates and a signal file an operator writes, \"<member>.trigger\" among them, and a "
           "file name holds at most 255 bytes, so a name holds at most 247"},
  };

  bridlewick::testing::MockHarnessBin bin;
  bin.install_all();
  testing::EnvPairs env = member_env(bin, root);
  env.emplace_back("TESSALOOM_BRIDLEWICK_BIN",
                   bridlewick::testing::bridlewick_executable().string());
  const auto runs = root / "runs";
  for (const Case& c : cases) {
    write("graph.yaml", c.graph);
    const std::string expected = "tessaloom: invalid config: " + c.refusal + "\n";
    const auto validated =
        testing::run_tessaloom_to_end({"validate", "graph.yaml"}, runs, root, env);
    EXPECT_EQ(validated.code, 2) << c.what << "\n" << validated.out;
    EXPECT_EQ(validated.err, expected) << c.what;
    EXPECT_EQ(validated.out, "") << c.what;

    const auto ran =
        testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "t"}, runs, root, env);
    EXPECT_EQ(ran.code, 2) << c.what << "\n" << ran.out;
    EXPECT_EQ(ran.err, expected) << c.what;
    EXPECT_EQ(ran.out, "") << c.what;
    // Nothing of the run exists, and no member took a turn: not even the one before.
    EXPECT_FALSE(std::filesystem::exists(runs)) << c.what;
    for (const std::string name : {"claude", "crush"}) {
      EXPECT_TRUE(bin.records(name).empty()) << c.what << ": " << name << " ran";
    }
  }
  // Every check cleans up the scratch directory it composed the members in.
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessaloom-validate-"))
        << entry.path();
  }

  // With the judge command found on PATH and every file sound, the same graphs pass; so does a
  // worker with a schema whose turns do not stream.
  for (const std::string& graph :
       {judge_graph("good.toml", kCommandJudge),
        judge_graph("schema.toml", kCommandJudge, "auto", "      stream: false\n")}) {
    write("graph.yaml", graph);
    const auto sound = testing::run_tessaloom_to_end({"validate", "graph.yaml"}, runs, root, env);
    EXPECT_EQ(sound.code, 0) << sound.err;
    EXPECT_EQ(sound.out, "checked: 2 member(s) OK\n");
  }
}

// A matcher of `phase`, `node` or `step` can match the events of a run that stamps that label:
// `validate` takes the graph, which is meant to run with its `--label`, and `run` refuses it
// only without that label.
TEST(MemberFilesCheck, AFilterOfALabelIsTheRunsToRefuse) {
  testing::TempDir dir;
  const auto root = dir.path();
  testing::write_file(root / "good.toml", "harnesses = [\"claude-code\"]\n");
  testing::write_file(root / "graph.yaml",
                      "version: 10\nname: labelled\nevents:\n  filter:\n    include:\n"
                      "      - phase: build\nmembers:\n" +
                          std::string(kFirstMember));
  bridlewick::testing::MockHarnessBin bin;
  bin.install_all();
  const testing::EnvPairs env = member_env(bin, root);
  const auto runs = root / "runs";

  const auto validated = testing::run_tessaloom_to_end({"validate", "graph.yaml"}, runs, root, env);
  EXPECT_EQ(validated.code, 0) << validated.err;
  EXPECT_EQ(validated.out, "labelled: 1 member(s) OK\n");

  const auto unlabelled =
      testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "t"}, runs, root, env);
  EXPECT_EQ(unlabelled.code, 2);
  EXPECT_EQ(unlabelled.err,
            "tessaloom: invalid config: `events.filter`: include[0] {\"phase\":\"build\"}: no "
            "event of this program carries `phase`, so this matcher matches no event — only a "
            "`--label phase=...` of the run would stamp it on every event\n");
  EXPECT_FALSE(std::filesystem::exists(runs));

  const auto labelled = testing::run_tessaloom_to_end(
      {"run", "graph.yaml", "--task", "t", "--label", "phase=build"}, runs, root, env);
  EXPECT_EQ(labelled.code, 0) << labelled.err;
  EXPECT_NE(labelled.out.find("\"kind\":\"graph-settled\""), std::string::npos) << labelled.out;
}

// A `bin` beginning "~/" names the program under the home folder: the member's copy keeps it as
// written and the driver reads it there, wherever the run starts and the turn runs.
TEST(MemberFilesCheck, ABinUnderTheHomeFolderIsTheProgramThere) {
  testing::TempDir dir;
  const auto root = dir.path();
  testing::write_file(root / "cfg/home.toml",
                      "harnesses = [\"claude-code\"]\n[harness.claude-code]\n"
                      "bin = \"~/tools/claude\"\n");
  testing::write_file(root / "graph.yaml",
                      "version: 10\nname: home\nmembers:\n  one:\n    kind: bridlewick\n"
                      "    bridlewick_config: cfg/home.toml\n    task: hi\n");
  // No `claude` on PATH: only the program under the home folder can answer.
  bridlewick::testing::MockHarnessBin bin;
  bin.install("codex");
  std::filesystem::create_directories(root / "tools");
  std::filesystem::create_symlink(bridlewick::testing::mock_harness_executable(),
                                  root / "tools/claude");
  std::filesystem::create_directories(root / "elsewhere");
  const testing::EnvPairs env = member_env(bin, root);
  const auto runs = root / "runs";

  const auto ran = testing::run_tessaloom_to_end({"run", root.string() + "/graph.yaml"}, runs,
                                                 root / "elsewhere", env);
  EXPECT_EQ(ran.code, 0) << ran.err << ran.out;
  EXPECT_EQ(bin.records("claude").size(), 1u);
  bool copied = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(runs)) {
    if (entry.path().filename() != "bridlewick.toml") continue;
    EXPECT_NE(testing::read_file(entry.path()).find("bin = \"~/tools/claude\""), std::string::npos);
    copied = true;
  }
  EXPECT_TRUE(copied);
}

}  // namespace
}  // namespace tessaloom
