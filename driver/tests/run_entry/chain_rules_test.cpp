/*
 * Checks the rules that decide whether a fallback chain moves past a harness, whether a set of
 * results counts as failed, and how the outcome is told as JSON and as a short message. RunResult
 * values are mostly built by hand and then changed a field at a time, so neighbouring assertions
 * differ by the one fact under test. A FallbackReport links the two halves: fall_through_reason
 * fills it in the early tests, and the later ones build it directly to drive the wording of
 * summarize_run_failure.
 */
#include "driver/domain/runner/chain_rules.hpp"

#include <gtest/gtest.h>

#include "driver/domain/runner/run_failure_summary.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/io/runner/job_fanout.hpp"
#include "driver/io/runner/job_planning.hpp"
#include "driver/testing/turn_samples.hpp"

namespace bridlewick {
namespace {

// Sets work to None, so a result starts with nothing done that could hold the chain in place.
// Tests about finished work must set it themselves, and availability, exit code and error text are
// likewise left to the caller.
RunResult result_of(TurnStatus status, std::optional<FailureKind> kind,
                    const std::string& harness = "codex") {
  RunResult r;
  r.harness = harness;
  r.harness_id = harness;
  r.status = status;
  r.failure_kind = kind;
  r.work = WorkDone::None;
  return r;
}

TEST(ChainRules, FallThroughTable) {
  using R = FallThroughReason;
  using S = TurnStatus;
  using K = FailureKind;
  // A null reason means the chain must stop at this result instead of trying the next candidate.
  struct Case {
    S status;
    std::optional<K> kind;
    bool multi_model;
    std::optional<R> reason;
  };
  // Neither status nor kind settles a row alone. RateLimit moves on even from Ok, while
  // SessionNotFound needs Nonzero. Timeout and Cancelled hold whatever kind they carry here.
  // SpawnError outranks the Quota beside it, and Skipped gives NotInstalled even with RateLimit,
  // though Auth keeps its own reason. ModelNotFound moves on only when multi_model is true.
  const Case cases[] = {
      {S::Nonzero, K::Auth, false, R::Auth},
      {S::Ok, K::RateLimit, false, R::RateLimit},
      {S::Nonzero, K::Quota, false, R::Quota},
      {S::Ok, K::ServerOverloaded, false, R::ServerOverloaded},
      {S::Ok, K::SessionNotFound, false, std::nullopt},
      {S::Nonzero, K::SessionNotFound, false, R::SessionNotFound},
      {S::Nonzero, K::UntrustedDirectory, false, R::UntrustedDirectory},
      {S::Nonzero, K::InputTooLarge, false, R::InputTooLarge},
      {S::Nonzero, K::ModelMismatch, false, R::ModelMismatch},
      {S::Nonzero, K::ModelNotFound, false, std::nullopt},
      {S::Nonzero, K::ModelNotFound, true, R::ModelNotFound},
      {S::Nonzero, K::ToolDeferred, false, std::nullopt},
      {S::Nonzero, std::nullopt, false, std::nullopt},
      {S::Timeout, K::RateLimit, false, std::nullopt},
      {S::Cancelled, K::Auth, false, std::nullopt},
      {S::Planned, std::nullopt, false, std::nullopt},
      {S::SpawnError, K::Quota, false, R::SpawnError},
      {S::SpawnError, std::nullopt, false, R::SpawnError},
      {S::Skipped, K::Auth, false, R::Auth},
      {S::Skipped, K::RateLimit, false, R::NotInstalled},
      {S::Skipped, std::nullopt, false, R::NotInstalled},
  };
  for (const Case& c : cases) {
    // Every row fails at the same source lines, so the trace is what tells which status and kind
    // broke.
    SCOPED_TRACE(std::string(turn_status_word(c.status)) + " " +
                 (c.kind ? std::string(failure_kind_word(*c.kind)) : "none"));
    // Must be fresh for each row: fall_through_reason writes into it, and an entry left from an
    // earlier row would upset the size check below.
    FallbackReport report;
    const RunResult r = result_of(c.status, c.kind);
    EXPECT_EQ(fall_through_reason(r, c.multi_model, report), c.reason.has_value());
    if (c.reason) {
      // Asserts instead of expecting, because the next line indexes the first entry.
      ASSERT_EQ(report.fell_through.size(), 1u);
      EXPECT_EQ(report.fell_through[0].reason, *c.reason);
      EXPECT_FALSE(report.ran);
    } else {
      // Stopping records the harness as the one that ran. The no-work flag is expected even on the
      // Ok and Planned rows, since result_of left work at None.
      EXPECT_EQ(report.ran, "codex");
      EXPECT_TRUE(report.stopped_without_work);
    }
  }
}

// The same Nonzero and RateLimit pair falls through in the table above; here the recorded tool
// call and finished work keep the chain on this harness.
TEST(ChainRules, WorkMakesAFailureStand) {
  RunResult r = result_of(TurnStatus::Nonzero, FailureKind::RateLimit);
  r.events = std::vector<ActionEvent>{ActionEvent{.kind = "tool_call"}};
  r.work = WorkDone::Done;
  FallbackReport report;
  EXPECT_FALSE(fall_through_reason(r, false, report));
  EXPECT_EQ(report.ran, "codex");
  EXPECT_FALSE(report.stopped_without_work);

  // An overload's non-empty text counts as work; the same text on a rate limit does not.
  RunResult overloaded = result_of(TurnStatus::Nonzero, FailureKind::ServerOverloaded);
  // Work stays None throughout this part, so only the text separates the two overload outcomes,
  // and an empty string counts as no text.
  overloaded.text = "";
  EXPECT_TRUE(fall_through_reason_of(overloaded, false));
  overloaded.text = "partial answer";
  EXPECT_FALSE(fall_through_reason_of(overloaded, false));
  RunResult limited = result_of(TurnStatus::Nonzero, FailureKind::RateLimit);
  limited.text = "partial answer";
  EXPECT_TRUE(fall_through_reason_of(limited, false));
  // A cost of exactly zero is no evidence of billed work, but 0.01 is. The text stays set across
  // both checks, so the cost alone flips the answer.
  limited.usage.cost_usd = 0.0;
  EXPECT_TRUE(fall_through_reason_of(limited, false));
  limited.usage.cost_usd = 0.01;
  EXPECT_FALSE(fall_through_reason_of(limited, false));
}

TEST(ChainRules, Verdicts) {
  const RunResult ok = result_of(TurnStatus::Ok, std::nullopt);
  RunResult unavailable = result_of(TurnStatus::Skipped, std::nullopt);
  unavailable.available = false;
  // Keeps the Ok status, so any failure it causes comes from the schema check alone.
  RunResult invalid = ok;
  invalid.schema_valid = false;
  const std::vector<RunResult> none;

  // With the flag false, even a lone Ok result fails the chain. With it true, an unavailable first
  // candidate does no harm once a later one answers.
  EXPECT_TRUE(chain_run_failed(std::vector{ok}, false));
  EXPECT_FALSE(chain_run_failed(std::vector{unavailable, ok}, true));
  EXPECT_TRUE(chain_run_failed(std::vector{ok, invalid}, true));
  EXPECT_TRUE(chain_run_failed(std::vector{result_of(TurnStatus::Timeout, std::nullopt)}, true));

  // For run_failed the flag decides whether an unavailable harness is a failure: tolerated when
  // false, fatal when true. An empty list passes even with it true. A planned result is no
  // failure, while one cancelled result fails the run despite an Ok beside it.
  EXPECT_FALSE(run_failed(none, true));
  EXPECT_FALSE(run_failed(std::vector{unavailable}, false));
  EXPECT_TRUE(run_failed(std::vector{unavailable}, true));
  EXPECT_TRUE(run_failed(std::vector{invalid}, false));
  EXPECT_FALSE(run_failed(std::vector{ok, result_of(TurnStatus::Planned, std::nullopt)}, true));
  EXPECT_TRUE(run_failed(std::vector{ok, result_of(TurnStatus::Cancelled, std::nullopt)}, false));
}

TEST(ChainRules, WavePlansAndIdentityLabels) {
  // Each inner list is a wave of job indices. With the flag true, job 0 goes alone and the rest
  // follow together; with it false, all four share one wave.
  EXPECT_EQ(plan_batch_waves(true, 4), (WavePlan{{0}, {1, 2, 3}}));
  EXPECT_EQ(plan_batch_waves(false, 4), (WavePlan{{0, 1, 2, 3}}));
  EXPECT_EQ(plan_batch_waves(true, 0), WavePlan{});
  EXPECT_EQ(plan_batch_waves(true, 1), (WavePlan{{0}}));
  // Zero jobs give one empty wave here, whereas plan_batch_waves above gives no waves at all. Code
  // that counts waves must not treat the two as equal.
  EXPECT_EQ(single_wave_plan(0), (WavePlan{{}}));

  RunResult r = result_of(TurnStatus::Ok, std::nullopt);
  // The same result is relabelled three times, so the last call also proves that an old variant is
  // cleared. A trailing colon yields an empty variant, which is distinct from having none.
  set_result_identity(r, "codex:fast");
  EXPECT_EQ(r.harness_id, "codex:fast");
  EXPECT_EQ(r.variant, "fast");
  set_result_identity(r, "codex:");
  EXPECT_EQ(r.variant, "");
  set_result_identity(r, "codex");
  EXPECT_EQ(r.variant, std::nullopt);
}

TEST(ChainRules, ApprovalDeadline) {
  // The 120-second default applies only when no timeout was given and the flag is true. An
  // explicit 0 stays zero and is not replaced by that default.
  EXPECT_EQ(*turn_deadline(std::nullopt, true), std::chrono::seconds(120));
  EXPECT_EQ(*turn_deadline(0, true), std::chrono::nanoseconds::zero());
  EXPECT_EQ(*turn_deadline(30, true), std::chrono::seconds(30));
  EXPECT_EQ(*turn_deadline(std::nullopt, false), std::chrono::nanoseconds::zero());
  // This many seconds cannot be held as 64-bit nanoseconds, so the result has no value instead of
  // a wrapped duration.
  EXPECT_FALSE(turn_deadline(std::numeric_limits<std::uint64_t>::max(), false));
}

TEST(RunReport, JsonKeysInOrderWithNulls) {
  RunReport report;
  report.bridlewick_version = "0.26.0";
  report.prompt = "fix it";
  report.fallback = FallbackReport{
      std::nullopt, {FallThrough{"codex", FallThroughReason::NotInstalled, {}}}, false};
  // The three entries cover each shape of interrupt: "redirected" is written only when true, so t1
  // lacks the key, and a refusal carries a reason instead.
  report.control = ControlReport{"/s",
                                 ControlMechanism::ClaudeControlRequest,
                                 {ControlServed{"t1", false}, ControlServed{"t2", true},
                                  ControlRefused{"t3", "no_active_turn"}}};
  report.results.push_back(testing::finished_result());
  const std::string json = run_report_to_json(report);
  // Compares raw text up to the results key, which pins key order and shows that unset values are
  // written as null, not dropped. Adding or moving a top-level key before results breaks this
  // string.
  EXPECT_EQ(json.substr(0, json.find(",\"results\"")),
            R"({"schema_version":"0.11","bridlewick_version":"0.26.0","prompt":"fix it",)"
            R"("model":null,"models":[],"resume":null,"fork":false,"session":null,)"
            R"("permission_mode":"default","bypass_permissions":false,"dry_run":false,)"
            R"("schema":null,"schema_max_retries":null,"batch":null,)"
            R"("fallback":{"ran":null,"fell_through":[{"harness":"codex",)"
            R"("reason":"not-installed","detail":null}],"stopped_without_work":false},)"
            R"("mock_rules":null,"spy_file":null,"history_file":null,"config_files":[],)"
            R"("control":{"socket":"/s","mechanism":"claude-control-request","interrupts":[)"
            R"({"outcome":"served","verb":"interrupt","at":"t1"},)"
            R"({"outcome":"served","verb":"interrupt","at":"t2","redirected":true},)"
            R"({"outcome":"refused","verb":"interrupt","at":"t3","reason":"no_active_turn"}]})");
  EXPECT_NE(json.find(R"("results":[{"harness":"claude-code")"), std::string::npos);
}

TEST(RunReport, FailureSummaries) {
  RunReport plain;
  // The repeated id checks that the message names each missing harness once, in first-seen order.
  for (const char* id : {"claude-code", "claude-code", "codex"}) {
    RunResult r = result_of(TurnStatus::Skipped, std::nullopt, id);
    r.available = false;
    plain.results.push_back(r);
  }
  EXPECT_EQ(summarize_run_failure(plain, true),
            "bridlewick: no selected harness could be run — not installed: claude-code, codex; "
            "nothing executed");
  plain.results = {result_of(TurnStatus::Ok, std::nullopt),
                   result_of(TurnStatus::Nonzero, std::nullopt),
                   result_of(TurnStatus::Ok, std::nullopt)};
  EXPECT_EQ(summarize_run_failure(plain, false),
            "bridlewick: 1/3 harness run(s) did not succeed (see results[].status and "
            "results[].error)");

  RunReport chain;
  // No results are added to this report, so the reasons in the message come from the fallback
  // entries alone.
  chain.fallback = FallbackReport{std::nullopt,
                                  {FallThrough{"claude-code", FallThroughReason::NotInstalled, {}},
                                   FallThrough{"codex", FallThroughReason::SpawnError, {}}},
                                  false};
  EXPECT_EQ(summarize_run_failure(chain, true),
            "bridlewick: no selected harness could be run — all 2 fallback candidate(s) failed "
            "to start (claude-code [not-installed], codex [spawn-error]); nothing executed");

  RunResult stopped = result_of(TurnStatus::Nonzero, FailureKind::RateLimit);
  stopped.exit_code = 1;
  // Whitespace runs fold to one space and the trailing control byte vanishes, giving "too many
  // requests" on a single line.
  stopped.error = "too\tmany\n\n requests\x01";
  chain.fallback = FallbackReport{"codex", {}, true};
  chain.results = {stopped};
  EXPECT_EQ(summarize_run_failure(chain, true),
            "bridlewick: fallback harness `codex` failed with nothing to show for it — no tool "
            "call, no billed usage, and no cause it could classify (status nonzero, exit 1, "
            "failure_kind rate_limit) — so the chain stopped there and tried no candidate after "
            "it; it said: too many requests");
  stopped.error.reset();
  // Work and the report's no-work flag change together, as the two must agree. The result is then
  // assigned again because the report holds its own copy.
  stopped.work = WorkDone::Done;
  chain.fallback->stopped_without_work = false;
  chain.results = {stopped};
  EXPECT_NE(summarize_run_failure(chain, true)
                .find("did the task's work and did not succeed, for a cause it could not "
                      "classify (status nonzero, exit 1, failure_kind rate_limit) — so the chain "
                      "stopped there and tried no candidate after it; it said: nothing — it "
                      "wrote no error, no stderr and no stdout"),
            std::string::npos);
}

// A chain of one harness, and a turn the run's stop ended, are said without the chain's words: a
// configuration of one harness has no candidate after it, and a stop ends the run, not the chain.
// Before, both said the chain "stopped there and tried no candidate after it".
TEST(RunReport, ALoneOrStoppedChainIsSaidWithoutTheChainsWords) {
  RunResult failed = result_of(TurnStatus::Nonzero, std::nullopt);
  failed.exit_code = 1;
  failed.error = "it broke";
  RunResult stopped = result_of(TurnStatus::Cancelled, std::nullopt, "opencode");
  stopped.error = "the turn was cancelled";
  RunResult answered = stopped;
  answered.text = "Half an answer";
  RunResult signalled = result_of(TurnStatus::Nonzero, std::nullopt);
  signalled.signal = 2;
  signalled.work = WorkDone::Done;
  signalled.error = "`codex` was stopped by signal 2 (SIGINT)";
  // The candidate count is passed to the summary separately from the report, which looks alike for
  // a lone harness and a chain.
  const struct {
    const char* name;
    RunResult result;
    std::size_t candidates;
    std::string summary;
  } cases[] = {
      {"one harness that failed", failed, 1,
       "bridlewick: harness `codex` ran but did not succeed (status nonzero, exit 1); it said: it "
       "broke"},
      {"a chain that failed", failed, 2,
       "bridlewick: fallback harness `codex` ran but did not succeed (status nonzero, exit 1) — "
       "so the chain stopped there and tried no candidate after it; it said: it broke"},
      {"one harness stopped", stopped, 1,
       "bridlewick: harness `opencode` was cancelled before it finished (status cancelled); it "
       "said: the turn was cancelled"},
      {"a chain stopped", stopped, 3,
       "bridlewick: harness `opencode` was cancelled before it finished (status cancelled); it "
       "said: the turn was cancelled"},
      {"a chain stopped as it answered", answered, 0,
       "bridlewick: harness `opencode` was cancelled after it had begun its answer (status "
       "cancelled); it said: the turn was cancelled"},
      // A signal from outside is its known cause, not a cause it could not classify.
      {"one harness a user's signal ended", signalled, 1,
       "bridlewick: harness `codex` was ended by signal 2 (SIGINT), which bridlewick did not send "
       "(status nonzero, signal 2); it said: `codex` was stopped by signal 2 (SIGINT)"},
  };
  for (const auto& c : cases) {
    RunReport report;
    // Fallback is filled in even for a single harness, so its presence cannot be what selects the
    // chain wording; the same failed result reads differently at counts 1 and 2.
    report.fallback = FallbackReport{c.result.harness, {}, false};
    report.results = {c.result};
    EXPECT_EQ(summarize_run_failure(report, true, c.candidates), c.summary) << c.name;
  }
}

TEST(RunReport, TailExcerptKeepsTheLastLinesThatFit) {
  // Blank input gives no excerpt at all, not a bare label.
  EXPECT_EQ(tail_excerpt(" \n\r\n", "(stderr) "), std::nullopt);
  EXPECT_EQ(tail_excerpt("a\r\n  b  \n\nc", "(stdout) "), "(stdout) a b c");
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "line " + std::to_string(i) + "\n";
  const auto tail = tail_excerpt(many, "(stderr) ");
  ASSERT_TRUE(tail);
  // Searching backwards from position 0 makes this a prefix test: the ellipsis marking dropped
  // lines comes after the label.
  EXPECT_EQ(tail->rfind("(stderr) …", 0), 0u);
  EXPECT_TRUE(tail->ends_with("line 998 line 999"));
  // The ellipsis is one character but three bytes in UTF-8, hence two bytes beyond 400.
  EXPECT_LE(tail->size(), 400u + 2);
  // The last line is taken however long it is.
  const std::string long_line(500, 'x');
  // The 500-character line is over the limit yet stays whole; "short" is dropped, which is why the
  // ellipsis appears.
  EXPECT_EQ(tail_excerpt("short\n" + long_line, ""), "…" + long_line);
}

}  // namespace
}  // namespace bridlewick
