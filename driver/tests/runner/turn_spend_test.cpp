#include "driver/domain/runner/turn_spend.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "driver/domain/adapters/output/output_signals.hpp"
#include "driver/domain/runner/child_turn_output.hpp"

namespace bridlewick {
namespace {

Usage tokens(std::uint64_t in, std::uint64_t out) {
  Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  return u;
}

Usage with_cost(Usage u, double cost) {
  u.cost_usd = cost;
  return u;
}

Usage cost_only(double cost) {
  Usage u;
  u.cost_usd = cost;
  return u;
}

RunSpend run(std::optional<Usage> reported, std::optional<std::string> session,
             std::optional<unsigned __int128> ms = std::nullopt) {
  return RunSpend{std::move(reported), std::move(session), ms};
}

// Each run of one turn as its harness reported it, from the session the turn started in: what
// the turn spent, and the totals a named session's record keeps for its next turn. The
// figures are those the real tools print (codex and qwen count tokens over the whole session,
// claude-code its cost).
TEST(TurnSpend, ARunningTotalCountsOnlyWhatItsTurnAdded) {
  const struct Case {
    const char* name;
    const char* harness;
    SessionStart start;
    std::vector<RunSpend> runs;
    Usage own;
    std::optional<Usage> totals;
  } cases[] = {
      {"codex, turn 2 of a named session",
       "codex",
       SessionStart::continuing(tokens(100, 10)),
       {run(tokens(200, 20), "th")},
       tokens(100, 10),
       tokens(200, 20)},
      {"codex, turn 4 of a named session",
       "codex",
       SessionStart::continuing(tokens(300, 30)),
       {run(tokens(400, 40), "th")},
       tokens(100, 10),
       tokens(400, 40)},
      {"codex, a new session",
       "codex",
       SessionStart::fresh(),
       {run(tokens(100, 10), "th")},
       tokens(100, 10),
       tokens(100, 10)},
      {"qwen, turn 5 of a named session",
       "qwen",
       SessionStart::continuing(tokens(180, 45)),
       {run(tokens(220, 55), "q")},
       tokens(40, 10),
       tokens(220, 55)},
      {"claude-code's tokens are its own, its cost the session's",
       "claude-code",
       SessionStart::continuing(cost_only(0.000188)),
       {run(with_cost(tokens(12, 7), 0.000376), "c")},
       with_cost(tokens(12, 7), 0.000188),
       cost_only(0.000376)},
      {"three re-asks, each a new codex session",
       "codex",
       SessionStart::fresh(),
       {run(tokens(100, 10), "a"), run(tokens(100, 10), "b"), run(tokens(100, 10), "c")},
       tokens(300, 30),
       tokens(100, 10)},
      {"three re-asks resuming one codex session",
       "codex",
       SessionStart::continuing(tokens(100, 10)),
       {run(tokens(200, 20), "th"), run(tokens(300, 30), "th"), run(tokens(400, 40), "th")},
       tokens(300, 30),
       tokens(400, 40)},
      {"three claude-code re-asks of 48/28 in new sessions",
       "claude-code",
       SessionStart::fresh(),
       {run(with_cost(tokens(48, 28), 0.00094), "a"), run(with_cost(tokens(48, 28), 0.00094), "b"),
        run(with_cost(tokens(48, 28), 0.00094), "c")},
       with_cost(tokens(144, 84), 0.00282),
       cost_only(0.00094)},
      {"two forks of one session each carry on its totals",
       "claude-code",
       SessionStart::continuing(cost_only(0.5)),
       {run(with_cost(tokens(1, 1), 0.75), "f1"), run(with_cost(tokens(1, 1), 0.625), "f2")},
       with_cost(tokens(2, 2), 0.375),
       cost_only(0.625)},
      {"a total below the start is a count begun afresh",
       "codex",
       SessionStart::continuing(tokens(500, 50)),
       {run(tokens(100, 10), "new")},
       tokens(100, 10),
       tokens(100, 10)},
      {"a run that reported nothing leaves the totals",
       "codex",
       SessionStart::continuing(tokens(100, 10)),
       {run(tokens(200, 20), "th"), run(std::nullopt, "th")},
       tokens(100, 10),
       tokens(200, 20)},
      {"a harness that reports each turn's own",
       "opencode",
       SessionStart::continuing(std::nullopt),
       {run(with_cost(tokens(12, 7), 0.5), "o")},
       with_cost(tokens(12, 7), 0.5),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnSpend spend(c.start);
    for (const RunSpend& r : c.runs) spend.add_run(c.harness, r);
    EXPECT_EQ(spend.own(), c.own);
    EXPECT_EQ(spend.session_totals(), c.totals);
  }
}

// A session resumed by its token alone, or stored before its totals were kept, has no known
// totals: a running total's share is left out, and so is every share summed with it, while
// what the harness counts per turn stays; a later run in the same session is told from the
// earlier one.
TEST(TurnSpend, AShareThatCannotBeToldIsLeftOut) {
  {
    TurnSpend spend(SessionStart::continuing(std::nullopt));
    const TurnSpend::RunShare share = spend.add_run("codex", run(tokens(400, 40), "th"));
    EXPECT_EQ(share.own, Usage{});
    EXPECT_EQ(share.totals, tokens(400, 40));
    EXPECT_EQ(spend.own(), Usage{});
    EXPECT_EQ(spend.session_totals(), tokens(400, 40));
    EXPECT_EQ(unsplit_usage(spend.own(), spend.session_totals()), (RunningTotals{true, false}));
    EXPECT_EQ(spend.add_run("codex", run(tokens(500, 50), "th")).own, tokens(100, 10));
    EXPECT_FALSE(spend.add_run("codex", run(std::nullopt, "th")).totals);
    EXPECT_EQ(spend.own(), Usage{});
  }
  {
    TurnSpend spend(SessionStart::continuing(std::nullopt));
    spend.add_run("claude-code", run(with_cost(tokens(12, 7), 0.000376), "c"));
    EXPECT_EQ(spend.own(), tokens(12, 7));
    EXPECT_EQ(unsplit_usage(spend.own(), spend.session_totals()), (RunningTotals{false, true}));
    EXPECT_EQ(running_totals_words(RunningTotals{false, true}), "cost");
  }
  EXPECT_FALSE(unsplit_usage(tokens(1, 1), tokens(5, 5)).any());
  EXPECT_FALSE(unsplit_usage(Usage{}, std::nullopt).any());
}

// A session's kept totals with a member left null (an earlier turn, such as a controlled one
// whose tool told nothing, did not say what it spent) tell nothing of that member: this run's
// share of it is unknown, never the running total itself, while the members the totals hold
// are split as ever.
TEST(TurnSpend, ATotalAnEarlierTurnDidNotSayIsNotKnown) {
  {
    TurnSpend spend(SessionStart::continuing(Usage{}));
    const TurnSpend::RunShare share = spend.add_run("copilot", run(Usage{24, 14, 0, 0, {}}, "s"));
    EXPECT_EQ(share.own, Usage{});
    EXPECT_EQ(spend.own(), Usage{});
    EXPECT_EQ(spend.session_totals(), (Usage{24, 14, 0, 0, {}}));
    EXPECT_EQ(unsplit_usage(spend.own(), spend.session_totals()), (RunningTotals{true, false}));
  }
  {
    TurnSpend spend(SessionStart::continuing(tokens(12, 7)));
    spend.add_run("copilot", run(Usage{24, 14, 3, 0, {}}, "s"));
    EXPECT_EQ(spend.own(), tokens(12, 7));
  }
}

// A harness told to write its usage into a file reports it there, else in its stats footer:
// its standard output (an answer in text, which may quote usage) never decides it. Every other
// harness reports on its standard output.
TEST(TurnSpend, AUsageFileIsTheUsageWhateverStandardOutputHolds) {
  const std::string answer = R"({"usage":{"input_tokens":99999},"total_cost_usd":3.5})";
  const std::string file =
      R"({"modelMetrics":{"m":{"usage":{"inputTokens":12,"outputTokens":7,"cacheReadTokens":0,"cacheWriteTokens":0}}}})";
  const std::string footer = "Changes    +401 -0\nTokens     \u2191 429 \u2022 \u2193 9\n";
  const struct {
    const char* name;
    bool asked;
    std::optional<std::string> file;
    std::string stderr_text;
    std::optional<Usage> usage;
    const char* source;
  } rows[] = {
      {"the file, whatever the answer says", true, file, footer, Usage{12, 7, 0, 0, {}},
       "usage-file"},
      {"no file written: the footer", true, std::nullopt, footer, tokens(429, 9), "stderr:footer"},
      {"a file no document: the footer", true, "{\"modelMetrics\":", footer, tokens(429, 9),
       "stderr:footer"},
      {"neither: nothing, never the answer", true, std::nullopt, "", std::nullopt, ""},
      {"not asked: standard output", false, std::nullopt, footer, Usage{99999, {}, {}, {}, 3.5},
       "json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildTurnOutput output;
    output.stdout_text = answer;
    output.stderr_text = row.stderr_text;
    output.asked_usage_file = row.asked;
    output.usage_file_text = row.file;
    const std::optional<UsageReading> reported = reported_usage(output);
    ASSERT_EQ(reported.has_value(), row.usage.has_value());
    if (!reported) continue;
    EXPECT_EQ(reported->usage, *row.usage);
    EXPECT_EQ(reported->source, row.source);
  }
}

TEST(TurnSpend, DurationsAddUpAndAForkCarriesOnTheLastTotals) {
  TurnSpend spend;
  EXPECT_FALSE(spend.duration_ms());
  spend.add_run("codex", run(std::nullopt, std::nullopt, 1200));
  spend.add_run("codex", run(std::nullopt, std::nullopt));
  spend.add_run("codex", run(tokens(100, 10), "th", 2245));
  EXPECT_EQ(spend.duration_ms(), static_cast<unsigned __int128>(3445));
  EXPECT_EQ(spend.continued(), SessionStart::continuing(tokens(100, 10)));
  EXPECT_EQ(TurnSpend().continued(), SessionStart::continuing(Usage{}));
  EXPECT_EQ(TurnSpend(SessionStart::continuing(std::nullopt)).continued(),
            SessionStart::continuing(std::nullopt));
}

TEST(TurnSpend, ARunThatNeverStartedReportedNothing) {
  ChildTurnOutput output;
  output.status = TurnStatus::SpawnError;
  output.stdout_text = R"({"usage":{"input_tokens":5},"session_id":"s"})";
  output.duration_ms = 3;
  const RunSpend spawned = run_spend_of(output);
  EXPECT_FALSE(spawned.reported);
  EXPECT_FALSE(spawned.session_id);
  EXPECT_EQ(spawned.duration_ms, static_cast<unsigned __int128>(3));
  output.status = TurnStatus::Nonzero;
  const RunSpend ran = run_spend_of(output);
  ASSERT_TRUE(ran.reported);
  EXPECT_EQ(ran.reported->input_tokens, 5u);
  EXPECT_EQ(ran.session_id, "s");
}

TEST(UsageSum, AddedCostsShowNoBinaryNoise) {
  Usage total;
  for (int i = 0; i < 3; ++i) add_usage(total, cost_only(0.1));
  EXPECT_EQ(total.cost_usd, 0.3);
  add_usage(total, tokens(1, 2));
  EXPECT_EQ(total.input_tokens, 1u);
  EXPECT_FALSE(total.cache_read_tokens);
}

}  // namespace
}  // namespace bridlewick
