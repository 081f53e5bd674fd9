// The llmlint provider against a stand-in `llmlint` script: the probe's refusals, the labelled
// command line, and verdicts by exit code.
#include "judge/llmlint/llmlint_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "base/testing/temp_dir.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/testing/unreadable_output_hook.hpp"

namespace vantorel {
namespace {

using Kind = ProviderFailureKind;

// Each test gets a new fixture with its own directory, which holds one script path and one
// argument file. Providers made in the same test share both, so a later `stand_in` call also
// changes what an earlier provider would run.
class Llmlint : public ::testing::Test {
 protected:
  // The stand-in records its arguments, one a line, then runs `body`.
  LlmlintProvider stand_in(const std::string& body) {
    const auto path = dir_.path() / "llmlint";
    // The `>` empties the argument file on each start, so it describes the latest run alone. The
    // recording comes before the body, so the arguments are kept even when the body exits early or
    // kills its own shell.
    base::testing::write_file_text(
        path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                  (dir_.path() / "args").string() + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    LlmlintProvider provider;
    provider.bin = path.string();
    return provider;
  }
  // Splits at each newline and drops text after the last one. An argument that itself held a
  // newline would come back as two entries.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::string text = base::testing::read_file_text(dir_.path() / "args");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  }

  base::testing::TempDir dir_{"llmlint"};
};

std::string upgrade(const std::string& bin, const std::string& version) {
  return "llmlint `" + bin + "` (the provider's `bin`) reports version `" + version +
         "`, but vantorel needs llmlint 0.4.3 or newer (the first release whose `lint` takes "
         "`--label`). Upgrade it: `uv tool install --upgrade 'llmlint-cli>=0.4.3'`";
}

TEST_F(Llmlint, TheProbeComparesVersionsAsNumbers) {
  struct Case {
    const char* output;
    bool accepted;
  };
  // `0.10.0` sorts before `0.4.3` as text but is newer as numbers, since 10 is greater than 4. A
  // second output line, a lowercase `v` and a suffix such as `-rc1` do not prevent acceptance. A
  // leading word, a capital `V` or a missing third part makes the probe refuse, whatever the
  // numbers say.
  const Case cases[] = {{"0.4.3", true},  {"0.10.0\nmore", true},   {"v0.5.0-rc1", true},
                        {"0.4.2", false}, {"llmlint 0.5.0", false}, {"V0.4.3", false},
                        {"0.4", false}};
  for (const Case& c : cases) {
    LlmlintProvider provider = stand_in(std::string("printf '%s\\n' '") + c.output + "'");
    auto probed = probe_llmlint_version(provider);
    EXPECT_EQ(probed.has_value(), c.accepted) << c.output;
    // Both conditions are needed: reading `error()` from a result that holds a value is undefined,
    // and the expectation above has already reported such a mismatch.
    if (!c.accepted && !probed) {
      EXPECT_EQ(probed.error(),
                ProviderError::provider("probe", upgrade(provider.bin, c.output), Kind::Spawn));
    }
    EXPECT_TRUE(provider.spawn.spawned.empty());
  }
  // Every case ran the same script path, so this reads the arguments of the last one.
  EXPECT_EQ(args(), std::vector<std::string>{"--version"});

  LlmlintProvider broken = stand_in("exit 2");
  EXPECT_EQ(probe_llmlint_version(broken).error(),
            ProviderError::provider("probe",
                                    "llmlint `" + broken.bin +
                                        "` (the provider's `bin`) could not answer `--version` "
                                        "(exit 2): (no output)",
                                    Kind::Spawn));
}

TEST_F(Llmlint, VersionTriples) {
  using V = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
  // Outer blanks, repeated `v` letters and the `-rc1` suffix are dropped; in the next line a
  // fourth part is ignored.
  EXPECT_EQ(parse_version_triple(" vv0.5.0-rc1 "), (V{0, 5, 0}));
  EXPECT_EQ(parse_version_triple("1.2.3.4"), (V{1, 2, 3}));
  // Refused are two parts, an empty first or middle part, a part that is not a number, and a
  // number above 18446744073709551615, the largest 64-bit value, which must not wrap round to a
  // small version.
  for (const char* refused : {"0.4", ".4.3", "0..3", "0.4.x", "99999999999999999999.0.0"}) {
    EXPECT_EQ(parse_version_triple(refused), std::nullopt) << refused;
  }
}

TEST_F(Llmlint, TheRunIsLabelledAndItsArgumentsComeLast) {
  // The report goes to stdout and the history hints to stderr. Two hints are printed to show that
  // the first one, `ab12`, is the one kept.
  LlmlintProvider provider = stand_in(
      "echo '  2 rules pass'; echo 'See full results with `llmlint history ab12`' >&2; "
      "echo 'See full results with `llmlint history cd34`' >&2");
  provider.config = "lint.toml";
  provider.diff_base = "main";
  // Uses both spellings of the option, joined with `=` and as two arguments, so that reading
  // labels back from either form is covered.
  provider.args = {"--label=owner=me", "--label", "judge=other", "--strict"};
  auto verdict = run_llmlint_judge(provider, "judge", "/w", 4);
  ASSERT_TRUE(verdict) << fmt_provider_error(verdict.error());
  EXPECT_EQ(*verdict, LlmlintVerdict{LlmlintVerdict::Pass{"2 rules pass"}});
  EXPECT_EQ(args(), (std::vector<std::string>{"lint",
                                              "--cwd",
                                              "/w",
                                              "--format",
                                              "human",
                                              "--color",
                                              "never",
                                              "--progress",
                                              "never",
                                              "-c",
                                              "lint.toml",
                                              "--diff",
                                              "--diff-base",
                                              "main",
                                              "--label",
                                              "judge=llmlint",
                                              "--label",
                                              "turn=4",
                                              "--label=owner=me",
                                              "--label",
                                              "judge=other",
                                              "--strict"}));
  ASSERT_TRUE(provider.state.last_run);
  EXPECT_EQ(provider.state.last_run->history_id, "ab12");
  // The command line carries `judge=llmlint` and then `judge=other`; the later value wins, so the
  // recorded map holds `other`. There is no `session` entry because none was set.
  EXPECT_EQ(
      provider.state.last_run->labels,
      (std::map<std::string, std::string>{{"judge", "other"}, {"owner", "me"}, {"turn", "4"}}));
  ASSERT_EQ(provider.state.run_records.size(), 1u);
  EXPECT_TRUE(provider.state.run_records[0].judge_side);
  EXPECT_TRUE(provider.state.run_records[0].tool_ms);
  ASSERT_EQ(provider.spawn.spawned.size(), 1u);
  EXPECT_EQ(provider.spawn.spawned[0].role, "judge");
}

TEST_F(Llmlint, RefusedLabelsStartNothing) {
  LlmlintProvider provider = stand_in("echo never");
  struct Case {
    std::string session;
    std::optional<std::string> reason;
  };
  // The limit is inclusive: 256 characters run and 257 are refused. The bytes C2 85 are UTF-8 for
  // the control character U+0085, so the check must look beyond ASCII. That literal is split in
  // two because `b` is a hex digit and would otherwise be read as part of the escape before it.
  const Case cases[] = {{std::string(257, 's'), "is longer than 256 characters"},
                        {std::string(256, 's'), std::nullopt},
                        {"a\tb", "contains a control character"},
                        {"a\xc2\x85"
                         "b",
                         "contains a control character"},
                        {"", "is empty"}};
  for (const Case& c : cases) {
    // One provider serves all the cases. Each call replaces the session, so a refused value does
    // not block the next run.
    set_llmlint_session(provider, c.session);
    auto verdict = run_llmlint_judge(provider, "supervise", "/w", 1);
    if (!c.reason) {
      EXPECT_TRUE(verdict) << c.session;
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), ProviderError::provider("supervise",
                                                       "cannot label the llmlint run `session=" +
                                                           c.session + "`: the value " + *c.reason +
                                                           ", which llmlint's `--label` refuses",
                                                       Kind::Other));
  }
  // Only the 256-character case reached a spawn; the refused ones stopped before it.
  EXPECT_EQ(provider.spawn.spawned.size(), 1u);
}

TEST_F(Llmlint, VerdictsByExitCode) {
  struct Case {
    const char* body;
    std::expected<LlmlintVerdict, ProviderError> outcome;
  };
  // Exit 0 and exit 1 both need a report on stdout, and blanks alone count as an unreadable
  // answer. For a fail, the report keeps its leading newline and inner spacing and loses its
  // trailing newlines, while the summary is the first nonblank line, trimmed. The other endings
  // are provider errors that quote stderr before stdout, as in `err` before `out`.
  const Case cases[] = {
      {"printf '\\n  3 rules fail  \\n\\nrule details\\n\\n'; exit 1",
       LlmlintVerdict{LlmlintVerdict::Fail{"\n  3 rules fail  \n\nrule details", "3 rules fail"}}},
      {"printf '\\n \\n'; exit 0",
       std::unexpected(ProviderError::unreadable_answer(
           "judge", "llmlint exited 0 but wrote no report (expected its summary line on stdout)"))},
      {"exit 1", std::unexpected(ProviderError::unreadable_answer(
                     "judge",
                     "llmlint exited 1 (at least one rule fails) but wrote no report: there is "
                     "nothing to hand the worker"))},
      {"echo out; echo err >&2; exit 2",
       std::unexpected(ProviderError::provider(
           "judge", "llmlint could not complete (exit 2): err\nout", Kind::Other))},
      {"kill -9 $$",
       std::unexpected(ProviderError::provider(
           "judge", "llmlint could not complete (signal: 9 (SIGKILL)): (no output)", Kind::Other))},
  };
  for (const Case& c : cases) {
    LlmlintProvider provider = stand_in(c.body);
    EXPECT_EQ(run_llmlint_judge(provider, "judge", "/w", 0), c.outcome) << c.body;
    // A completed run leaves its state whatever its verdict.
    EXPECT_TRUE(provider.state.last_run) << c.body;
    EXPECT_EQ(provider.state.run_records.size(), 1u) << c.body;
  }
}

// A read that fails ends the run with the system's text; the run did not complete, so it leaves
// no state and no record.
TEST_F(Llmlint, AnUnreadableOutputIsTheRunsFailure) {
  // The loop goes on for as long as its writes succeed, so the script does not end the run by
  // finishing first; the failed read has to.
  LlmlintProvider provider = stand_in("while echo; do sleep 0.01; done");
  provider.spawn.hook = std::make_shared<testing::UnreadableOutputHook>();
  auto run = run_llmlint_judge(provider, "judge", "/w", 0);
  ASSERT_FALSE(run);
  // Error 21 with this text is EISDIR on Linux. No failure kind is given here, unlike a nonzero
  // exit.
  EXPECT_EQ(run.error(), ProviderError::provider("judge",
                                                 "llmlint `" + provider.bin +
                                                     "` did not complete: Is a directory (os "
                                                     "error 21)",
                                                 std::nullopt));
  EXPECT_FALSE(provider.state.last_run);
  EXPECT_TRUE(provider.state.run_records.empty());
}

TEST_F(Llmlint, JudgementsAndDecisions) {
  const std::vector<TranscriptMessage> conversation = {{MessageRole::user, "u", {}},
                                                       {MessageRole::assistant, "a", {}}};
  LlmlintProvider provider = stand_in("echo 'all pass'");
  const JudgeQuery boolean{"lint", JudgeKind::boolean, std::nullopt};
  auto verdict = llmlint_judge(provider, boolean, conversation, EvidenceContext{"/w", {}, {}});
  ASSERT_TRUE(verdict) << fmt_provider_error(verdict.error());
  EXPECT_EQ(*verdict, (JudgePayload{true, "all pass", std::nullopt}));
  const auto ran = args();
  // One user message and one assistant message give `turn=1`, and the label is passed once.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "turn=1"), 1);

  // A verdict is pass or fail, so a query for a number is invalid. It is refused before anything
  // starts, as is the missing worktree below, which is why the spawn count stays at one.
  EXPECT_TRUE(std::holds_alternative<ProviderError::Invalid>(
      llmlint_judge(provider, JudgeQuery{"n", JudgeKind::numeric, std::pair{0.0, 1.0}},
                    conversation, EvidenceContext{"/w", {}, {}})
          .error()
          .value));
  EXPECT_EQ(llmlint_judge(provider, boolean, conversation, EvidenceContext{}).error(),
            ProviderError::invalid("an llmlint judgement needs the worktree to lint "
                                   "(`EvidenceContext::worktree`), and none was supplied"));
  EXPECT_EQ(provider.spawn.spawned.size(), 1u);

  LlmlintProvider failing = stand_in("printf 'two fail\ndetails\n'; exit 1");
  SupervisorQuery query;
  query.worktree = "/w";
  query.turn = 2;
  auto decision = llmlint_supervise(failing, query);
  ASSERT_TRUE(decision);
  // A failing lint is a decision to continue, not an error. It carries the whole report and its
  // first line as the summary.
  const SupervisorDecision handed_over{
      SupervisorDecision::Continue{"two fail\ndetails", "two fail"}};
  EXPECT_EQ(decision->decision, handed_over);
  // Taking the state also clears it, so a second take finds nothing.
  EXPECT_TRUE(take_llmlint_turn_state(failing));
  EXPECT_FALSE(take_llmlint_turn_state(failing));
}

TEST_F(Llmlint, LongDetailsAreCut) {
  // Input of 5000 characters is cut to 4096, and the marker is added on top of that limit. Blank
  // text in both arguments counts as no output.
  const std::string detail = describe_llmlint_output(std::string(5000, 'x'), "");
  EXPECT_EQ(detail, std::string(4096, 'x') + " […]");
  EXPECT_EQ(describe_llmlint_output(" \n", "\t"), "(no output)");
}

}  // namespace
}  // namespace vantorel
