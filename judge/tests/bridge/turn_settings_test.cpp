// The exact `bridlewick run` argument lists of the worker's and the judge side's turns.
#include "judge/bridge/turn_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantorel {
namespace {

using Args = std::vector<std::string>;

// With nothing set, the fixed words still appear and every optional one is left out, so
// `--history` and `--prompt-file -` do not depend on any setting.
TEST(TurnSettings, BareSettingsGiveTheFixedArguments) {
  EXPECT_EQ(build_bridlewick_argv(TurnSettings{}),
            (Args{"run", "--format", "json", "--compact", "--history", "--prompt-file", "-"}));
}

// Pins the order of the whole list, not just the presence of each option. Repeated options keep
// the order of their vectors.
TEST(TurnSettings, EveryOptionInItsPlace) {
  TurnSettings s;
  s.config_files = {"a.toml", "b.toml", "c.toml"};
  s.mock_harness = {"codex", "claude-code"};
  // An empty system prompt still counts as set: it gives `--system` followed by an empty word,
  // while an unset one gives no option at all.
  s.system = "";
  s.cwd = "/w";
  s.session = "sess";
  s.history_name = "hist";
  // Labels come out in key order, so `judge` precedes `turn` although it is given second. A value
  // is written as it stands after the first `=`: `a b=c` becomes the single word `judge=a b=c`.
  s.history_labels = {{"turn", "2"}, {"judge", "a b=c"}};
  s.events = true;
  s.stream = true;
  s.control = true;
  EXPECT_EQ(build_bridlewick_argv(s), (Args{"run",
                                            "--format",
                                            "json",
                                            "--compact",
                                            "--events",
                                            "--history",
                                            "--system",
                                            "",
                                            "--config",
                                            "a.toml",
                                            "--config",
                                            "b.toml",
                                            "--config",
                                            "c.toml",
                                            "--mock-harness",
                                            "codex",
                                            "--mock-harness",
                                            "claude-code",
                                            "--cwd",
                                            "/w",
                                            "--prompt-file",
                                            "-",
                                            "--stream",
                                            "--history-name",
                                            "hist",
                                            "--history-label",
                                            "judge=a b=c",
                                            "--history-label",
                                            "turn=2",
                                            "--session",
                                            "sess",
                                            "--control"}));

  // The same settings also fill a request object. No prompt was set, so `prompts` holds one empty
  // string instead of being an empty list, and the labels have the same `key=value` form and order
  // as in the argument list.
  const auto request = build_bridlewick_request(s);
  EXPECT_EQ(request.prompts, Args{""});
  EXPECT_EQ(request.history_labels, (Args{"judge=a b=c", "turn=2"}));
  EXPECT_EQ(request.history, true);
  EXPECT_EQ(request.stream, true);
  EXPECT_EQ(request.mode, std::nullopt);
}

TEST(TurnSettings, WorkerTurnsWithAndWithoutASession) {
  // For a worker the first argument becomes the `session` label and the second leaves no trace, so
  // the result holds three labels only.
  const auto labels =
      build_history_labels(std::string("scope"), std::string("ignored"), LabelRole::worker, 2);
  EXPECT_EQ(labels, (HistoryLabels{{"role", "worker"}, {"session", "scope"}, {"turn", "2"}}));

  // The one session value supplies both `--history-name` and `--session`. The prompt text `next`
  // is nowhere in the list, because `--prompt-file -` points at standard input.
  TurnSettings with = with_history_labels(
      build_agent_turn_settings("sys", "/w", "scope-skill", false, true, "next"), labels);
  EXPECT_EQ(build_bridlewick_argv(with), (Args{"run",
                                               "--format",
                                               "json",
                                               "--compact",
                                               "--events",
                                               "--history",
                                               "--system",
                                               "sys",
                                               "--cwd",
                                               "/w",
                                               "--prompt-file",
                                               "-",
                                               "--history-name",
                                               "scope-skill",
                                               "--history-label",
                                               "role=worker",
                                               "--history-label",
                                               "session=scope",
                                               "--history-label",
                                               "turn=2",
                                               "--session",
                                               "scope-skill",
                                               "--control"}));

  // Without a session control is never asked for.
  const Args without =
      build_bridlewick_argv(build_agent_turn_settings("sys", "/w", std::nullopt, true, true, "p"));
  // The history name goes away together with the session, since both come from the same argument.
  for (const char* absent : {"--control", "--session", "--history-name"}) {
    EXPECT_EQ(std::count(without.begin(), without.end(), absent), 0) << absent;
  }
}

// A value that begins with "-" would be read as an option of the driver's own: it is joined to
// its option, while standard input's "-" stays a word of its own.
TEST(TurnSettings, ADashLedValueIsJoinedToItsOption) {
  // The single `--x` has to be joined in two places, once for the session and once for the history
  // name.
  const Args argv = build_bridlewick_argv(
      build_agent_turn_settings("- be brief", "/w", std::string("--x"), false, false, "p"));
  // The count compares whole words, so the space in `- be brief` must stay inside one joined word.
  for (const char* joined : {"--system=- be brief", "--session=--x", "--history-name=--x"}) {
    EXPECT_EQ(std::count(argv.begin(), argv.end(), joined), 1) << joined;
  }
  // The value must not be left behind as a separate word as well.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "- be brief"), 0);
  const auto stdin_word = std::find(argv.begin(), argv.end(), "--prompt-file");
  // This has to stop the test on failure, because the next check reads the word after the one
  // found.
  ASSERT_NE(stdin_word, argv.end());
  EXPECT_EQ(stdin_word[1], "-");
}

TEST(TurnSettings, JudgeSideTurnsNeverStreamOrCarryASystemPrompt) {
  JudgeTurnContext context;
  // With both optional values empty, a judge gets no `session` label but does get
  // `judge=bridlewick`. Turn zero is still written, as `turn=0`.
  context.history_labels = build_history_labels(std::nullopt, std::nullopt, LabelRole::judge, 0);
  context.config_files = {"/d.toml"};
  context.mock_harness = {"codex"};
  context.prompt = "q";
  context.events = false;
  // The last argument is true, yet without a session the list has neither `--session` nor
  // `--control`.
  const TurnSettings s = build_judge_turn_settings(context, std::nullopt, true);
  EXPECT_EQ(
      build_bridlewick_argv(s),
      (Args{"run", "--format", "json", "--compact", "--history", "--config", "/d.toml",
            "--mock-harness", "codex", "--prompt-file", "-", "--history-label", "judge=bridlewick",
            "--history-label", "role=judge", "--history-label", "turn=0"}));
}

}  // namespace
}  // namespace vantorel
