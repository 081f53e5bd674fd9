/*
 * Checks how a judge configuration goes from YAML text to a resolved configuration or a refusal. A
 * document is parsed, the overrides are laid over it, and validation then fills defaults, derives
 * judge labels, loads the skill and rejects what breaks a rule. The fixture wraps that path in one
 * helper for accepted and one for refused documents. Many refusals are compared with the whole
 * message, so a change of wording or of the order of checks shows up here. The last tests cover
 * the override step and the provider kind texts by themselves.
 */
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "judge/config/config_overrides.hpp"
#include "judge/config/provider_kind.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/testing/test_environment.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;
namespace fs = std::filesystem;

// Validation of YAML documents in an environment of its own: the judge-side defaults go to the
// scratch directory, and no user or driver configuration of the machine is read.
class Validation : public ::testing::Test {
 protected:
  Validation() : environment_({{"XDG_RUNTIME_DIR", (scratch_.path() / "run").string()}}) {}

  // A parse failure is recorded and the test goes on with a default Config, because a function
  // that returns a value cannot use the ASSERT macros.
  Config parse(std::string_view yaml) {
    auto config = parse_judge_config(yaml);
    EXPECT_TRUE(config) << yaml << "\n" << (config ? "" : fmt_engine_error(config.error()));
    return config ? *config : Config{};
  }

  // Overrides go in before validation, so their values meet the same checks as those of the
  // document. In the other order, a task given by override alone would be refused as missing.
  std::expected<ResolvedConfig, EngineError> validate(std::string_view yaml,
                                                      const ConfigOverrides& overrides = {}) {
    Config config = parse(yaml);
    apply_config_overrides(config, overrides);
    return validate_judge_config(std::move(config), environment_.env());
  }

  // After an unexpected refusal the caller goes on with default values, so later checks may fail
  // as well; the refusal text printed here names the cause.
  ResolvedConfig valid(std::string_view yaml, const ConfigOverrides& overrides = {}) {
    auto resolved = validate(yaml, overrides);
    EXPECT_TRUE(resolved) << yaml << "\n" << (resolved ? "" : fmt_engine_error(resolved.error()));
    return resolved ? *resolved : ResolvedConfig{};
  }

  // The whole display text of the refusal.
  std::string refusal(std::string_view yaml, const ConfigOverrides& overrides = {}) {
    auto resolved = validate(yaml, overrides);
    EXPECT_FALSE(resolved) << yaml;
    return resolved ? std::string() : fmt_engine_error(resolved.error());
  }

  // Must stay declared before environment_: members are built in declaration order, and the
  // constructor uses the path of scratch_ for the environment. The directory is also destroyed
  // after the environment.
  base::testing::TempDir scratch_{"vantorel-validate"};
  vantorel::testing::TestEnvironment environment_;
};

// The expected value starts from the struct's own defaults, so equality alone would not notice a
// changed default; max_turns and settle_on_noop are therefore checked as literals too. With no
// kind given, the provider is bridlewick.
TEST_F(Validation, NothingButATask) {
  const ResolvedConfig resolved = valid("task: do it\n");
  ResolvedConfig expected;
  expected.task = "do it";
  expected.skill = Skill{"agent", ".", ""};
  expected.session = "vantorel";
  expected.provider = ResolvedProvider{ResolvedProvider::Bridlewick{}};
  EXPECT_EQ(resolved, expected);
  EXPECT_EQ(resolved.max_turns, 8u);
  EXPECT_TRUE(resolved.settle_on_noop);
}

// A task of blanks counts as missing, like an empty or absent one, but the blanks are not cut from
// a task that has text.
TEST_F(Validation, TaskIsRequired) {
  const std::string no_task =
      "config error: no task given: set `task:` in the config or pass `--task` (`-` for stdin)";
  EXPECT_EQ(refusal("{}"), no_task);
  EXPECT_EQ(refusal("task: ''\n"), no_task);
  EXPECT_EQ(refusal("task: '   '\nassessment: say why\nevals: [{criterion: c}]\n"), no_task);
  // An override supplies it, untrimmed; the provider is not looked at before the task.
  EXPECT_EQ(refusal("provider: {kind: llmlint}\n"), no_task);
  ConfigOverrides task;
  task.task = " run it ";
  EXPECT_EQ(valid("{}", task).task, " run it ");
}

// Several rows break two rules at once, and the message shows which check comes first: a key
// foreign to the kind is reported before an empty command, and a missing skill before judge and
// judges given together. Foreign keys are refused for being present, whatever their value, so
// "events: false" and "args: []" fail as well.
TEST_F(Validation, ProviderRefusalsInTheirOrder) {
  struct Case {
    std::string_view provider;
    std::string_view message;
  };
  const Case cases[] = {
      {"{label: x, command: [a], config: c}",
       "`label` is only valid on a judge entry (under `provider.judges:` or                  "
       "`provider.judge:`)"},
      {"{kind: llmlint}",
       "provider kind `llmlint` is a judge and cannot run the agent's turns: it is not valid as "
       "the top-level `provider` (or the `--provider` / `VANTOREL_PROVIDER` override); put it "
       "under `provider.judges:` (or `provider.judge:`) of a `kind: split` provider"},
      {"{kind: split, skill: {kind: llmlint}, judge: {kind: command, command: [j]}}",
       "provider kind `llmlint` is a judge and cannot run the agent's turns: it is not valid as "
       "`provider.skill`; put it under `provider.judges:` (or `provider.judge:`) of a `kind: "
       "split` provider"},
      {"{kind: split, skill: {label: s}, judge: {kind: command, command: [j]}}",
       "`label` is only valid on a judge entry (under `provider.judges:` or                  "
       "`provider.judge:`)"},
      {"{kind: command, command: [], bin: b}", "`bin` is not valid under provider kind `command`"},
      {"{kind: command, command: []}", "provider kind `command` needs a non-empty `command`"},
      {"{kind: command}", "provider kind `command` needs a non-empty `command`"},
      {"{kind: command, command: [a], events: false}",
       "`events` is not valid under provider kind `command`"},
      {"{command: [a], config: c}", "`command` is not valid under provider kind `bridlewick`"},
      {"{allow_writable_judges: true}",
       "`allow_writable_judges` is not valid under provider kind `bridlewick`"},
      {"{kind: bridlewick, args: []}", "`args` is not valid under provider kind `bridlewick`"},
      {"{kind: split, stream: true}", "`stream` is not valid under provider kind `split`"},
      {"{kind: split, judge: {}, judges: [{}]}", "provider kind `split` needs a `skill` provider"},
      {"{kind: split, skill: {}, judge: {}, judges: [{}]}",
       "`judge` and `judges` are exclusive under provider kind `split`: `judge:` is the "
       "one-element shorthand for `judges: [..]`"},
      {"{kind: split, skill: {}}", "provider kind `split` needs a `judge` (or `judges`) provider"},
      {"{kind: split, skill: {}, judges: []}",
       "`judges` must name at least one judge under provider kind `split`"},
      {"{kind: split, skill: {}, judge: {kind: llmlint, bin: '  '}}",
       "`bin` under provider kind `llmlint` must name the llmlint executable"},
      {"{kind: split, skill: {}, judge: {kind: llmlint, stream: false}}",
       "`stream` is not valid under provider kind `llmlint`"},
      {"{kind: split, skill: {}, judges: [{label: 'a b'}]}",
       "judge `label` `a b` is invalid: a label is `[A-Za-z0-9_-]+`"},
      {"{kind: split, skill: {}, judges: [{label: 'caf\u00e9'}]}",
       "judge `label` `caf\u00e9` is invalid: a label is `[A-Za-z0-9_-]+`"},
      {"{kind: split, skill: {}, judges: [{label: ''}]}",
       "judge `label` `` is invalid: a label is `[A-Za-z0-9_-]+`"},
      {"{kind: split, skill: {}, judges: [{label: x}, {kind: command, command: [c], label: x}]}",
       "judge `label` `x` is used by more than one judge; labels are unique within `judges`"},
      // A made label takes part: an unlabelled first command judge is `command`.
      {"{kind: split, skill: {}, judges: [{kind: command, command: [c]}, "
       "{kind: command, command: [d], label: command}]}",
       "judge `label` `command` is used by more than one judge; labels are unique within "
       "`judges`"},
      // A nested judge's own failure passes through.
      {"{kind: split, skill: {}, judges: [{kind: split, skill: {}, judges: [{kind: command}]}]}",
       "provider kind `command` needs a non-empty `command`"},
  };
  for (const auto& c : cases) {
    // The document needs a valid task, as the task is checked before the provider and would hide
    // the expected message.
    const std::string yaml = "task: t\nprovider: " + std::string(c.provider) + "\n";
    EXPECT_EQ(refusal(yaml), "config error: " + std::string(c.message)) << c.provider;
  }
}

// Blanks are not treated alike: instructions and diff_base made of blanks become unset, while the
// bin ' ll ' keeps its own. A label that is not given comes from the kind, so the two command
// judges become command and command-2. events is unset for the skill but false for the last judge,
// which keeps not given and switched off apart.
TEST_F(Validation, ResolvedProviders) {
  auto split = valid(
      "task: t\nprovider:\n  kind: split\n  allow_writable_judges: true\n"
      "  skill: {bin: bw, mock_harness: [m1, m2], stream: true, control: true, instructions: ' '}\n"
      "  judges:\n"
      "    - {kind: command, command: [a, b]}\n"
      "    - {kind: command, command: [c]}\n"
      "    - {kind: llmlint, args: [--x], diff_base: '  ', config: lint.toml}\n"
      "    - {kind: llmlint, bin: ' ll ', diff_base: main, label: strict}\n"
      "    - {events: false, judge_config: j.toml, instructions: Look closely}\n");
  const auto& s = std::get<ResolvedProvider::Split>(split.provider.value);
  EXPECT_TRUE(s.allow_writable_judges);
  EXPECT_EQ(*s.skill,
            (ResolvedProvider{ResolvedProvider::Bridlewick{
                {"m1", "m2"}, "bw", std::nullopt, std::nullopt, true, true, std::nullopt}}));
  ASSERT_EQ(s.judges.size(), 5u);
  EXPECT_EQ(s.judges[0], (ResolvedJudge{"command", {ResolvedProvider::Command{{"a", "b"}}}}));
  EXPECT_EQ(s.judges[1].label, "command-2");
  EXPECT_EQ(
      s.judges[2],
      (ResolvedJudge{"llmlint",
                     {ResolvedProvider::Llmlint{"llmlint", {"--x"}, "lint.toml", std::nullopt}}}));
  EXPECT_EQ(
      s.judges[3],
      (ResolvedJudge{"strict", {ResolvedProvider::Llmlint{" ll ", {}, std::nullopt, "main"}}}));
  EXPECT_EQ(s.judges[4],
            (ResolvedJudge{"bridlewick",
                           {ResolvedProvider::Bridlewick{
                               {}, std::nullopt, "j.toml", "Look closely", false, false, false}}}));

  // `judge:` is the shorthand for a panel of one.
  auto lone = valid(
      "task: t\nprovider: {kind: split, skill: {}, judge: {kind: command, "
      "command: [x]}}\n");
  const auto& one = std::get<ResolvedProvider::Split>(lone.provider.value);
  ASSERT_EQ(one.judges.size(), 1u);
  EXPECT_EQ(one.judges[0].label, "command");
  EXPECT_FALSE(one.allow_writable_judges);
}

// An empty session falls back to vantorel, but a single blank is kept as a name. An assessment of
// blanks counts as none, and one with text keeps its blanks.
TEST_F(Validation, SessionUserEvalsAssessment) {
  EXPECT_EQ(valid("task: t\nsession: ''\n").session, "vantorel");
  EXPECT_EQ(valid("task: t\nsession: ' '\n").session, " ");

  // max_turns, settle_on_noop and done_when sit under user in the document but are read at the top
  // level of the result; done_when is kept with the persona as well.
  auto user = valid(
      "task: t\nuser: {persona: p, done_when: d, max_turns: 3, settle_on_noop: false, "
      "artifacts: [a]}\nassessment: '  '\n");
  EXPECT_EQ(user.max_turns, 3u);
  EXPECT_FALSE(user.settle_on_noop);
  EXPECT_EQ(user.done_when, "d");
  EXPECT_EQ(user.user, (ResolvedUser{"p", {"a"}, "d"}));
  EXPECT_FALSE(user.assessment);

  // A numeric eval without a scale gets 0 to 10. Equal ends such as 3 and 3 are accepted, since
  // the refusal needs a minimum above the maximum. The kind may also be written as a map with the
  // key numeric.
  auto evals = valid(
      "task: t\nassessment: ' why '\nevals:\n  - criterion: works\n  - criterion: n\n    kind: "
      "numeric\n"
      "  - {criterion: same, kind: numeric, scale: [3, 3]}\n"
      "  - {criterion: half, kind: {numeric: }, scale: [0.5, 2.5]}\n");
  EXPECT_EQ(evals.assessment, " why ");
  ASSERT_EQ(evals.evals.size(), 4u);
  EXPECT_EQ(evals.evals[0], ResolvedEval(BooleanEval{"works"}));
  EXPECT_EQ(evals.evals[1], ResolvedEval(NumericEval{"n", 0, 10}));
  EXPECT_EQ(evals.evals[2], ResolvedEval(NumericEval{"same", 3, 3}));
  EXPECT_EQ(evals.evals[3], ResolvedEval(NumericEval{"half", 0.5, 2.5}));

  EXPECT_EQ(refusal("task: t\nevals: [{criterion: speed, kind: numeric, scale: [4, 3]}]\n"),
            "config error: eval `speed` has scale min (4) greater than max (3)");
  // The first eval is in order, 10.5 being below 1e20, so the message must name s2. It also pins
  // the number format: 1e21 comes out in full digits without an exponent.
  EXPECT_EQ(refusal("task: t\nevals: [{criterion: s, kind: numeric, scale: [10.5, 1e20]}, "
                    "{criterion: s2, kind: numeric, scale: [1e21, 0.001]}]\n"),
            "config error: eval `s2` has scale min (1000000000000000000000) greater than max "
            "(0.001)");
  EXPECT_EQ(refusal("task: t\nevals: [{criterion: ok}, {criterion: tidy, scale: [0, 1]}]\n"),
            "config error: eval `tidy` is boolean but has a `scale` (only numeric evals take one)");
}

// An llmlint judge can answer a boolean eval but can neither score a number nor write an
// assessment, so a config that asks for these needs a bridlewick or command judge beside it. One
// such judge is enough.
TEST_F(Validation, JudgesThatCannotScoreOrWrite) {
  const std::string lint_only =
      "task: t\nprovider: {kind: split, skill: {}, judges: [{kind: llmlint}]}\n";
  const std::string message =
      "config error: the config names {}, but no judge in `provider.judges` can score a      "
      "                number or write prose (that needs an `bridlewick` or `command` judge)";
  const auto with = [&](std::string_view what) {
    std::string text = message;
    return text.replace(text.find("{}"), 2, what);
  };
  // Both needs are unmet here, and the numeric eval is the one reported.
  EXPECT_EQ(refusal(lint_only + "assessment: a\nevals: [{criterion: c, kind: numeric}]\n"),
            with("a numeric eval"));
  EXPECT_EQ(refusal(lint_only + "assessment: a\n"), with("an `assessment`"));
  // A blank assessment asks for nothing and the eval is boolean, so llmlint alone will do.
  valid(lint_only + "assessment: ' '\nevals: [{criterion: c}]\n");
  valid(
      "task: t\nassessment: a\nprovider: {kind: split, skill: {}, judges: [{kind: llmlint}, "
      "{kind: command, command: [c]}]}\n");
  // Judges of a nested split are not looked at.
  valid(
      "task: t\nassessment: a\nprovider: {kind: split, skill: {}, judges: [{kind: split, "
      "skill: {}, judges: [{kind: llmlint}]}]}\n");
}

// The system prompt comes first and the skill body second, both trimmed and parted by a blank
// line. The CRLF line ends check that the front matter is still recognised, giving the name
// reviewer, and that no carriage return is left at the end of the body.
TEST_F(Validation, SkillIsLoadedAndAssembled) {
  const fs::path dir = scratch_.path() / "skills" / "review";
  write_file_text(dir / "SKILL.md", "---\r\nname: reviewer\r\n---\r\nRead every line.\r\n");
  const std::string yaml = "task: t\nsystem_prompt: ' Be kind. '\nskill: " + dir.string() + "\n";
  EXPECT_EQ(valid(yaml).skill, (Skill{"reviewer", dir.string(), "Be kind.\n\nRead every line."}));

  const fs::path missing = scratch_.path() / "none";
  EXPECT_EQ(refusal("task: t\nskill: " + missing.string() + "\n"),
            "config error: could not load skill `" + missing.string() +
                "`: invalid input: could not read `" + (missing / "SKILL.md").string() +
                "`: No such file or directory (os error 2)");
  // Without a skill the trimmed prompt becomes the whole text, under the default name and
  // directory. In double-quoted YAML the two escapes are real newlines, so they are trimmed too.
  EXPECT_EQ(valid("task: t\nsystem_prompt: \"\\n hi \\n\"\n").skill, (Skill{"agent", ".", "hi"}));
}

// Applying overrides does not judge the outcome: the command key stays although the kind changes
// to split. Rules about such combinations belong to validation.
TEST(ConfigOverrides, EachReplacesItsTarget) {
  auto config = parse_judge_config(
      "provider: {kind: command, command: [c], judge_config: j}\nskill: s\nsystem_prompt: p\n"
      "task: t\nsession: x\nevals: [{criterion: c}]\nassessment: a\n");
  ASSERT_TRUE(config);
  Config untouched = *config;
  apply_config_overrides(*config, ConfigOverrides{});
  EXPECT_EQ(*config, untouched);
  EXPECT_FALSE(config->user);  // nothing of the user set: no user appears

  // Filled by position, so the order must match the fields of the struct. The 0u counts as a given
  // value and reaches the user config as 0, not as unset.
  ConfigOverrides all{
      "judge.toml", fs::path("skills/x"),       "prompt",  "task", "persona",
      "done",       std::vector<std::string>{}, "session", 0u,     ProviderKind::split};
  apply_config_overrides(*config, all);
  EXPECT_EQ(config->provider.kind, ProviderKind::split);
  EXPECT_EQ(config->provider.command, std::vector<std::string>{"c"});  // its other keys stay
  EXPECT_EQ(config->provider.judge_config, "judge.toml");
  EXPECT_EQ(config->skill, fs::path("skills/x"));
  EXPECT_EQ(config->system_prompt, "prompt");
  EXPECT_EQ(config->task, "task");
  EXPECT_EQ(config->session, "session");
  EXPECT_EQ(config->evals, untouched.evals);
  EXPECT_EQ(config->assessment, "a");
  EXPECT_EQ(config->user, (UserConfig{"persona", "done", 0u, std::nullopt, {}}));

  // One user-side override is enough to create the user. Its other fields stay unset, which leaves
  // the defaults to validation.
  Config bare;
  ConfigOverrides persona;
  persona.persona = "picky";
  apply_config_overrides(bare, persona);
  EXPECT_EQ(bare.user, (UserConfig{"picky", std::nullopt, std::nullopt, std::nullopt, {}}));
}

TEST_F(Validation, OverridesAreJudgedByValidation) {
  ConfigOverrides persona;
  persona.persona = "picky";
  const ResolvedConfig resolved = valid("task: t\n", persona);
  EXPECT_EQ(resolved.user, (ResolvedUser{"picky", {}, std::nullopt}));
  EXPECT_TRUE(resolved.settle_on_noop);
  EXPECT_EQ(resolved.max_turns, 8u);

  // The document has no provider key, yet the kind set by override meets the same refusal as one
  // written there.
  ConfigOverrides llmlint;
  llmlint.provider = ProviderKind::llmlint;
  EXPECT_NE(refusal("task: t\n", llmlint)
                .find("not valid as the top-level `provider` (or the `--provider` / "
                      "`VANTOREL_PROVIDER` override)"),
            std::string::npos);
  // A blank override replaces the valid task t rather than being ignored, so validation finds no
  // task.
  ConfigOverrides blank;
  blank.task = "  ";
  EXPECT_TRUE(refusal("task: t\n", blank).starts_with("config error: no task given"));
}

TEST(ProviderKinds, PossibleValues) {
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::bridlewick).name, "bridlewick");
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::bridlewick).help,
            "Shell out to the `bridlewick` CLI (the default)");
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::command).help,
            "A custom command speaking the JSON-lines protocol");
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::split).help,
            "Compose a skill-runner with a separate judge / simulated-user backend");
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::llmlint).name, "llmlint");
  EXPECT_EQ(provider_kind_possible_value(ProviderKind::llmlint).help,
            "A judge whose whole verdict is one `llmlint` run over the worker's tree "
            "(`docs/judges.md`). Judge-side only: valid under `judges:` / `judge:` of a `split`, "
            "refused as the top-level provider, under `skill:`, and as the `--provider` / "
            "`VANTOREL_PROVIDER` override");
  // The last argument says whether the key was given: with false there is nothing to refuse, with
  // true the message for that kind comes back.
  EXPECT_EQ(key_not_valid_error(ProviderKind::split, "bin", false), std::nullopt);
  EXPECT_EQ(key_not_valid_error(ProviderKind::split, "bin", true),
            "`bin` is not valid under provider kind `split`");
}

}  // namespace
}  // namespace vantorel
