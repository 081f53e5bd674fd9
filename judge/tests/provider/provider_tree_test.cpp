/*
 * Checks how a resolved provider description is turned into a tree of runnable providers, and
 * which descriptions are refused. Small helpers build command, llmlint and panel descriptions, and
 * a recording probe stands in for the version check, so no llmlint has to be installed. The
 * refusal tests compare complete messages, which also fixes the order in which checks are made.
 * Later tests follow a YAML configuration through parsing, resolving and building, try the lookup
 * of a judge configuration in the current directory, and decide which trees count as command-only.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/testing/temp_dir.hpp"
#include "judge/posture/config_validation.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/testing/current_dir.hpp"

namespace vantorel {
namespace {

using base::testing::TempDir;
using base::testing::write_file_text;
namespace fs = std::filesystem;

// The argument list may be empty, which is how the tests describe a command that the builder must
// refuse.
ResolvedProvider command(std::vector<std::string> argv) {
  return ResolvedProvider{ResolvedProvider::Command{std::move(argv)}};
}
ResolvedProvider llmlint(std::string bin) {
  ResolvedProvider::Llmlint l;
  l.bin = std::move(bin);
  return ResolvedProvider{std::move(l)};
}
// The skill runner defaults to a driver that builds without trouble, so a refusal in most cases
// can only come from the judges.
ResolvedProvider split(std::vector<ResolvedJudge> judges,
                       ResolvedProvider skill = ResolvedProvider{ResolvedProvider::Bridlewick{}}) {
  ResolvedProvider::Split s;
  s.judges = std::move(judges);
  s.skill = std::move(skill);
  return ResolvedProvider{std::move(s)};
}

// A probe that records which executables it was asked about and refuses those named "old".
struct RecordingProbe {
  // Executables in the order they were probed, repeated if asked about twice.
  std::vector<std::string> asked;

  // The returned probe points back at this object, so the object has to outlive each call of the
  // probe. A temporary is enough when it is used within a single build_provider expression.
  LlmlintProbe probe() {
    return [this](const LlmlintProvider& provider) -> std::expected<void, ProviderError> {
      // The probe gets a provider that holds only the executable. This stays true when the
      // configured judge has arguments, a config file and a diff base, as in the validated
      // configuration below.
      EXPECT_TRUE(provider.args.empty() && !provider.config && !provider.diff_base);
      asked.push_back(provider.bin);
      // An exact match, so names such as ` ll ` and `nested` pass the probe.
      if (provider.bin == "old") {
        return std::unexpected(ProviderError::provider(
            "probe", "llmlint `old` (the provider's `bin`) reports version `0.4.2`",
            ProviderFailureKind::Spawn));
      }
      return {};
    };
  }
};

// Uses EXPECT because a fatal ASSERT cannot return from a function with a result. An unexpected
// success gives an empty string, which matches none of the expected messages.
std::string build_error(const ResolvedProvider& spec) {
  RecordingProbe probe;
  auto built = build_provider(spec, probe.probe());
  EXPECT_FALSE(built);
  return built ? std::string() : fmt_engine_error(built.error());
}

// Each description is refused with one full message. Where a description has two faults, as in the
// panel with an empty command and no judges, the message shows which check comes first.
TEST(BuildProvider, Refusals) {
  struct Case {
    ResolvedProvider spec;
    std::string_view message;
  };
  const Case cases[] = {
      {command({}), "config error: invalid input: provider command is empty"},
      {llmlint("   "), "config error: invalid input: llmlint `bin` is empty"},
      {split({}), "config error: invalid input: a judge panel needs at least one judge"},
      {split({{"a b", command({"x"})}}),
       "config error: invalid input: judge label `a b` is not `[A-Za-z0-9_-]+`"},
      {split({{"", command({"x"})}}),
       "config error: invalid input: judge label `` is not `[A-Za-z0-9_-]+`"},
      {split({{"j\u00fcdge", command({"x"})}}),
       "config error: invalid input: judge label `j\u00fcdge` is not `[A-Za-z0-9_-]+`"},
      {split({{"a", command({"x"})}, {"b", command({"y"})}, {"a", command({"z"})}}),
       "config error: invalid input: judge label `a` is used by more than one judge"},
      // The character test of a judge comes before its comparison with earlier labels.
      {split({{"a", command({"x"})}, {"a!", command({"y"})}}),
       "config error: invalid input: judge label `a!` is not `[A-Za-z0-9_-]+`"},
      // A failing judge of a nested panel reports its own text.
      {split({{"outer", split({{"inner", command({})}})}}),
       "config error: invalid input: provider command is empty"},
      {split({{"lint", llmlint("old")}}),
       "config error: provider error (probe): llmlint `old` (the provider's `bin`) reports "
       "version `0.4.2`"},
      // The skill runner is built first.
      {split({}, command({})), "config error: invalid input: provider command is empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.spec), c.message);
}

// Both executables have been probed by the time the repeated x in the nested panel is refused. The
// blanks around ll reach the probe untouched, and the outer labels a and A differ only in case.
TEST(BuildProvider, PanelsProbeEveryLlmlintBeforeLabels) {
  RecordingProbe probe;
  auto spec = split(
      {{"a", llmlint(" ll ")}, {"A", split({{"x", llmlint("nested")}, {"x", command({"c"})}})}});
  auto built = build_provider(spec, probe.probe());
  ASSERT_FALSE(built);
  EXPECT_EQ(fmt_engine_error(built.error()),
            "config error: invalid input: judge label `x` is used by more than one judge");
  EXPECT_EQ(probe.asked, (std::vector<std::string>{" ll ", "nested"}));
}

// Takes one configuration with four judges of different kinds through the whole path and checks
// that each setting arrives in the right node of the tree.
TEST(BuildProvider, TreeOfAValidatedConfiguration) {
  auto config = parse_judge_config(
      "task: t\nprovider:\n  kind: split\n"
      "  skill: {mock_harness: [m1, m2], stream: true, control: true, instructions: Go}\n"
      "  judges:\n"
      "    - {kind: command, command: [judge, --strict]}\n"
      "    - {kind: llmlint, bin: ' llmlint ', args: [-q, -v], config: c.toml, diff_base: main}\n"
      "    - {kind: split, skill: {bin: bw}, judge: {kind: command, command: [x]}}\n"
      "    - {bin: bw, judge_config: '', events: false}\n");
  ASSERT_TRUE(config);
  // Resolving is a separate step from parsing, and the position tells it that this provider is the
  // root rather than a member of a panel.
  auto resolved = resolve_provider_config(config->provider, ProviderPosition::top_level);
  ASSERT_TRUE(resolved) << resolved.error();
  RecordingProbe probe;
  auto built = build_provider(*resolved, probe.probe());
  ASSERT_TRUE(built) << fmt_engine_error(built.error());

  // std::get throws if a node holds another kind, so these lines also check the shape of the tree.
  const auto& tree = std::get<SplitProvider>(built->value);
  const auto& runner = std::get<BridlewickProvider>(tree.skill_runner->value);
  EXPECT_EQ(runner.executable, "bridlewick");  // named by its mock-harness entries
  EXPECT_EQ(runner.mock_harness, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(runner.stream && runner.control);
  EXPECT_EQ(runner.instructions, "Go");
  EXPECT_FALSE(runner.events);

  ASSERT_EQ(tree.judges.size(), 4u);
  // The configuration gives no labels, so each judge is labelled with its kind word. The last
  // judge names no kind either and is still reported as bridlewick.
  const char* labels[] = {"command", "llmlint", "split", "bridlewick"};
  const char* kinds[] = {"command", "llmlint", "split", "bridlewick"};
  for (std::size_t i = 0; i < 4; ++i) {
    const PanelJudge& judge = tree.judges[i];
    EXPECT_EQ(judge.label, labels[i]);
    EXPECT_EQ(judge.kind_word, kinds[i]);
    // Each judge owns a lock and a provider; the checks after the loop dereference the provider,
    // so a missing one must end the test here.
    ASSERT_TRUE(judge.lock && judge.provider);
    // Index 1 is the llmlint judge, which can neither score, write an assessment nor play the
    // user. The other three can.
    const bool capable = i != 1;
    EXPECT_EQ(judge.scores_numbers, capable);
    EXPECT_EQ(judge.writes_assessments, capable);
    EXPECT_EQ(judge.plays_user, capable);
  }
  EXPECT_EQ(std::get<CommandProvider>(tree.judges[0].provider->value).argv,
            (std::vector<std::string>{"judge", "--strict"}));
  const auto& lint = std::get<LlmlintProvider>(tree.judges[1].provider->value);
  // The name is stored with its blanks, although a name made only of blanks is refused as empty.
  EXPECT_EQ(lint.bin, " llmlint ");
  EXPECT_EQ(lint.args, (std::vector<std::string>{"-q", "-v"}));
  EXPECT_EQ(lint.config, "c.toml");
  EXPECT_EQ(lint.diff_base, "main");
  // One probe for the one llmlint judge: commands, drivers and the nested panel cause none.
  EXPECT_EQ(probe.asked, std::vector<std::string>{" llmlint "});
  const auto& nested = std::get<SplitProvider>(tree.judges[2].provider->value);
  EXPECT_EQ(std::get<BridlewickProvider>(nested.skill_runner->value).executable, "bw");
  const auto& judge = std::get<BridlewickProvider>(tree.judges[3].provider->value);
  EXPECT_EQ(judge.executable, "bw");
  EXPECT_EQ(judge.judge_config, "");  // an empty text stays an empty text
  EXPECT_EQ(judge.events, false);
}

// A driver with no judge configuration of its own picks up bridlewick.judge.toml from the current
// directory if it is a file there.
TEST(BuildProvider, JudgeConfigFoundInTheCurrentDirectory) {
  base::testing::TempDir scratch("vantorel-tree");
  const ResolvedProvider plain{ResolvedProvider::Bridlewick{}};
  // Builds afresh on each call, because the result depends on the directory that is current at
  // that moment.
  const auto built_config = [&] {
    auto built = build_provider(plain, RecordingProbe().probe());
    EXPECT_TRUE(built);
    return std::get<BridlewickProvider>(built->value).judge_config;
  };
  // A directory with the expected name, which must not be taken for a configuration file.
  fs::create_directories(scratch.path() / "dir" / "bridlewick.judge.toml");
  write_file_text(scratch.path() / "file" / "bridlewick.judge.toml", "mode = \"plan\"\n");
  write_file_text(scratch.path() / "real.toml", "");
  // Needed because create_symlink does not make the parent directory of the link.
  fs::create_directories(scratch.path() / "link");
  fs::create_symlink(scratch.path() / "real.toml",
                     scratch.path() / "link" / "bridlewick.judge.toml");
  {
    // The braces end the life of each CurrentDir before the next one is created.
    vantorel::testing::CurrentDir cwd(scratch.path() / "dir");
    EXPECT_EQ(built_config(), std::nullopt);
  }
  {
    vantorel::testing::CurrentDir cwd(scratch.path() / "file");
    // The bare file name is kept, not an absolute path.
    EXPECT_EQ(built_config(), "bridlewick.judge.toml");
  }
  {
    vantorel::testing::CurrentDir cwd(scratch.path() / "link");
    // A link to a regular file counts as a file, even though the target is empty.
    EXPECT_EQ(built_config(), "bridlewick.judge.toml");
  }
  {
    // The scratch root has the file only inside its subdirectories, so this also shows that the
    // search does not descend.
    vantorel::testing::CurrentDir cwd(scratch.path());
    auto built = build_provider(plain, RecordingProbe().probe());
    const auto& provider = std::get<BridlewickProvider>(built->value);
    EXPECT_EQ(provider.judge_config, std::nullopt);
    EXPECT_EQ(provider.executable, std::nullopt);  // named only when the spawn hook is installed
    EXPECT_TRUE(provider.mock_harness.empty());
  }
}

// The label and the empty kind word are fillers: whether a judge is command-only is decided from
// the provider it holds.
PanelJudge judge_of(AnyProvider provider) {
  return PanelJudge{"j", "", std::make_unique<std::mutex>(),
                    std::make_unique<AnyProvider>(std::move(provider))};
}

// The skill runner is a command in each panel, which leaves the judges as the only difference
// between the cases.
AnyProvider split_of(std::vector<PanelJudge> judges) {
  return AnyProvider{SplitProvider{
      std::make_unique<AnyProvider>(AnyProvider{CommandProvider{{"w"}}}), std::move(judges)}};
}

TEST(BuildProvider, CommandOnlyPanels) {
  EXPECT_TRUE(is_command_provider(judge_of(AnyProvider{CommandProvider{{"a"}}})));
  EXPECT_FALSE(is_command_provider(judge_of(AnyProvider{LlmlintProvider{"llmlint"}})));
  EXPECT_FALSE(is_command_provider(judge_of(AnyProvider{BridlewickProvider{}})));

  // Judges own their lock and provider through unique_ptr and cannot be copied, so the list is
  // filled by push_back and then moved.
  std::vector<PanelJudge> mixed;
  mixed.push_back(judge_of(AnyProvider{CommandProvider{{"a"}}}));
  mixed.push_back(judge_of(AnyProvider{LlmlintProvider{"llmlint"}}));
  // One llmlint judge is enough to make the whole panel not command-only.
  EXPECT_FALSE(is_command_provider(judge_of(split_of(std::move(mixed)))));

  std::vector<PanelJudge> commands;
  commands.push_back(judge_of(AnyProvider{CommandProvider{{"a"}}}));
  // A nested panel with no judges has nothing but its command runner, so it does not spoil the
  // outer panel.
  commands.push_back(judge_of(split_of({})));
  EXPECT_TRUE(is_command_provider(judge_of(split_of(std::move(commands)))));
}

}  // namespace
}  // namespace vantorel
