// Picking the result that played a turn, its failure and timing, and the replies built from it.
#include "judge/bridge/turn_report.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.hpp"
#include "judge/bridge/turn_outcome.hpp"
#include "judge/engine/action_events.hpp"
#include "judge/testing/stand_in_bridlewick.hpp"

namespace vantorel {
namespace {

using base::Json;
using bridlewick::FallThroughReason;
using Kind = ProviderFailureKind;

// Builds run reports in memory, without a child process, and follows one on its way to a turn:
// which result is picked, whether it failed and in what words, which timing it carries, and the
// reply made from it. The sample report holds one result for each harness name given, and a test
// changes just the fields its rule depends on. Errors are compared whole, so text, kind and role
// are pinned together. This builder fixes the role to `judge`, so tables that use it must pass
// that role; the worker's tests write their errors out.
ProviderError error(std::string message, std::optional<Kind> kind) {
  return ProviderError::provider("judge", std::move(message), kind);
}

// There are two levels of failure. A report that contradicts itself makes the call return an
// error. A report that validly says nobody ran makes the call succeed, with no index and the
// failure inside the pick.
TEST(TurnReport, ThePickFollowsTheFallbackSection) {
  using bridlewick::FallbackReport;
  struct Case {
    const char* what;
    std::vector<std::string> harnesses;
    std::optional<FallbackReport> fallback;
    std::optional<std::size_t> picked;
    std::optional<ProviderError> failure;
  };
  // For `codex` in {claude-code, codex, codex}, both 1 and 2 match and the last, 2, is picked.
  // When nobody ran, one candidate that got past starting decides the wording: a rate limit gives
  // "failed" and the kind RateLimit. If none got that far, it is "failed to start" and Spawn,
  // which also covers the empty list with its count of 0.
  const Case cases[] = {
      {"no section: the first", {"a", "b", "c"}, std::nullopt, 0, std::nullopt},
      {"the last match",
       {"claude-code", "codex", "codex"},
       FallbackReport{"codex", {}, false},
       2,
       std::nullopt},
      {"no match: the last", {"a", "b"}, FallbackReport{"zzz", {}, false}, 1, std::nullopt},
      {"nobody ran",
       {},
       FallbackReport{std::nullopt,
                      {{"claude-code", FallThroughReason::SpawnError, std::nullopt},
                       {"codex", FallThroughReason::RateLimit, "x"}},
                      false},
       std::nullopt,
       error("no bridlewick fallback candidate could run the turn; all 2 candidate(s) failed "
             "(claude-code [spawn-error]; codex [rate-limit]: x)",
             Kind::RateLimit)},
      {"nobody started",
       {},
       FallbackReport{std::nullopt,
                      {{"claude-code", FallThroughReason::NotInstalled, std::nullopt},
                       {"codex", FallThroughReason::SpawnError, "no such file"}},
                      false},
       std::nullopt,
       error("no bridlewick fallback candidate could run the turn; all 2 candidate(s) failed to "
             "start (claude-code [not-installed], codex [spawn-error]: no such file)",
             Kind::Spawn)},
      {"nobody ran, no entries",
       {},
       FallbackReport{std::nullopt, {}, false},
       std::nullopt,
       error("no bridlewick fallback candidate could run the turn; all 0 candidate(s) failed to "
             "start ()",
             Kind::Spawn)},
  };
  for (const Case& c : cases) {
    bridlewick::RunReport report = testing::sample_report(c.harnesses);
    report.fallback = c.fallback;
    auto pick = pick_report_result("judge", report);
    // Holds for the rows where nobody ran as well; their failure is read from the pick below.
    ASSERT_TRUE(pick) << c.what;
    EXPECT_EQ(pick->index, c.picked) << c.what;
    EXPECT_EQ(pick->failure, c.failure) << c.what;
  }

  // Missing results are an error here because nothing explains them. In the rows where nobody ran
  // the results are missing too, but there the fallback section accounts for it.
  bridlewick::RunReport empty = testing::sample_report({});
  EXPECT_EQ(pick_report_result("judge", empty).error(),
            ProviderError::unreadable_answer("judge", "bridlewick report carried no results"));
  // Now the section says `codex` ran while no result exists, and the message names that harness.
  empty.fallback = FallbackReport{"codex", {}, false};
  EXPECT_EQ(pick_report_result("judge", empty).error(),
            ProviderError::unreadable_answer(
                "judge", "bridlewick reported fallback harness `codex` but carried no results"));
}

TEST(TurnReport, FailedResultsByKindAndStatus) {
  using bridlewick::FailureKind;
  using bridlewick::TurnStatus;
  // The failure kind outranks the status: Ok with a kind is a failure, while Nonzero without one
  // is none for this role. Without a kind, the statuses Timeout, Skipped and Planned fail by
  // themselves.
  struct Case {
    TurnStatus status;
    std::optional<FailureKind> kind;
    std::optional<std::string> error_text;
    std::optional<ProviderError> failure;
    // Has a default so that rows which do not depend on the tool's output can leave it out.
    std::string stdout_text = {};
  };
  // Rows differ in where the words come from. An error text is used if there is one, else the
  // status word or the failure kind's word stands in. An error text beside status Ok and no kind
  // is ignored. SessionNotFound maps to the general kind Other.
  const Case cases[] = {
      {TurnStatus::Nonzero, std::nullopt, std::nullopt, std::nullopt},
      {TurnStatus::Ok, std::nullopt, "ignored", std::nullopt},
      {TurnStatus::Timeout, std::nullopt, std::nullopt,
       error("harness `h` did not run the turn: bridlewick reported status `timeout`",
             Kind::Timeout)},
      {TurnStatus::Skipped, std::nullopt, "no binary",
       error("harness `h` did not run the turn: no binary", Kind::Spawn)},
      {TurnStatus::Planned, std::nullopt, std::nullopt,
       error("harness `h` did not run the turn: bridlewick reported status `planned`",
             Kind::Protocol)},
      {TurnStatus::Ok, FailureKind::SessionNotFound, "e", error("e", Kind::Other)},
      {TurnStatus::Nonzero, FailureKind::ServerOverloaded, std::nullopt,
       error("harness failed (server_overloaded)", Kind::Overloaded)},
      // What the tool said of its failure, in its own sentence rather than its raw output.
      {TurnStatus::Nonzero, FailureKind::Auth, std::nullopt,
       error("harness `h` failed (auth): Not logged in", Kind::Auth), R"({"type":"system"}
{"type":"result","is_error":true,"result":"Not logged in"})"},
      // The same when the driver's error frames those words: said once, not twice.
      {TurnStatus::Nonzero, FailureKind::Auth,
       "harness `h` reported that its turn failed: Not logged in",
       error("harness `h` failed (auth): Not logged in", Kind::Auth), R"({"type":"system"}
{"type":"result","is_error":true,"result":"Not logged in"})"},
  };
  for (const Case& c : cases) {
    bridlewick::RunResult result = testing::sample_report({"h"}).results[0];
    result.status = c.status;
    result.failure_kind = c.kind;
    result.error = c.error_text;
    // Set even when the row leaves it empty, so that whatever the sample holds cannot reach the
    // message.
    result.stdout_text = c.stdout_text;
    EXPECT_EQ(describe_result_failure("judge", result), c.failure)
        << bridlewick::turn_status_word(c.status);
  }
}

// A cancelled turn whose control log says an operator's interrupt stopped it is said to be so;
// one cancelled any other way is a turn its harness did not run to its end.
TEST(TurnReport, ACancelledTurnAnInterruptStoppedSaysSo) {
  bridlewick::RunResult result = testing::sample_report({"h"}).results[0];
  result.status = bridlewick::TurnStatus::Cancelled;
  result.error = "the turn was stopped on an interrupt";
  // The two calls differ in the last argument alone. It changes the sentence, while the kind stays
  // Cancelled in both.
  EXPECT_EQ(describe_result_failure("respond", result, true),
            ProviderError::provider("respond",
                                    "an operator's interrupt stopped the turn of harness `h`: the "
                                    "turn was stopped on an interrupt",
                                    Kind::Cancelled));
  EXPECT_EQ(describe_result_failure("respond", result, false),
            ProviderError::provider(
                "respond", "harness `h` did not run the turn: the turn was stopped on an interrupt",
                Kind::Cancelled));

  // The control log the report carries is what tells: a stop served, not a redirect.
  bridlewick::RunReport report = testing::sample_report({"h"});
  // A report without a control section has served no stop, and neither has one whose log holds
  // just a redirect.
  EXPECT_FALSE(served_a_stop(report));
  report.control = bridlewick::ControlReport{};
  report.control->interrupts.push_back(bridlewick::ControlServed{"t", true, "go on"});
  EXPECT_FALSE(served_a_stop(report));
  // The second field tells a redirect from a stop: true came with new words, false comes with
  // none. A single stop is enough, even after a redirect in the same log.
  report.control->interrupts.push_back(bridlewick::ControlServed{"t", false, std::nullopt});
  EXPECT_TRUE(served_a_stop(report));
}

// A worker's turn that failed without a kind is its reply when it answered anything; one that
// answered nothing is a failure, quoting what it said. Judging roles parse and ask again instead.
TEST(TurnReport, AnUnclassifiedFailedWorkerTurnWithoutAnAnswerIsAFailure) {
  // Each row changes a plain unclassified failure through `arrange`, and the role is part of the
  // row because the rule does not apply to judging roles.
  struct Case {
    const char* what;
    std::function<void(bridlewick::RunResult&)> arrange;
    std::string role;
    std::optional<ProviderError> failure;
  };
  // An answer is text that is not blank, or a tool event; `"  "` and a lone message event do not
  // count. The failure quotes the result's error if it has one, else its exit code, as in `exit
  // code 3`. In the last row the text is not blank, but the raw output marks the same words as an
  // error, so they are quoted as the failure and not taken as a reply.
  const Case cases[] = {
      {"an answer", [](bridlewick::RunResult&) {}, "respond", std::nullopt},
      {"tool events alone",
       [](bridlewick::RunResult& r) {
         r.text.reset();
         r.events = std::vector<bridlewick::ActionEvent>{{.kind = "tool_call"}};
       },
       "respond", std::nullopt},
      {"no answer, with its error",
       [](bridlewick::RunResult& r) {
         r.text = "  ";
         r.error = "harness `h` printed no answer: it printed nothing";
       },
       "respond",
       ProviderError::provider(
           "respond",
           "harness `h` ended without an answer: harness `h` printed no answer: it printed nothing",
           Kind::Other)},
      {"no answer, nothing said",
       [](bridlewick::RunResult& r) {
         r.text.reset();
         r.exit_code = 3;
       },
       "respond",
       ProviderError::provider("respond", "harness `h` ended without an answer: exit code 3",
                               Kind::Other)},
      {"an error's message event alone",
       [](bridlewick::RunResult& r) {
         r.text.reset();
         r.events = std::vector<bridlewick::ActionEvent>{
             {.kind = "message", .output = "API Error: 500 Internal server error"}};
         r.exit_code = 1;
       },
       "respond",
       ProviderError::provider("respond", "harness `h` ended without an answer: exit code 1",
                               Kind::Other)},
      {"a judging role", [](bridlewick::RunResult& r) { r.text.reset(); }, "supervisor",
       std::nullopt},
      {"the CLI's report of a failed call to its model service as its text",
       [](bridlewick::RunResult& r) {
         r.harness = r.harness_id = "claude-code";
         r.text = "API Error: 500 Internal server error";
         r.stdout_text =
             R"({"type":"result","is_error":true,"result":"API Error: 500 Internal server error"})";
       },
       "respond",
       ProviderError::provider("respond",
                               "harness `claude-code` ended without an answer: API Error: 500 "
                               "Internal server error",
                               Kind::Other)},
  };
  for (const Case& c : cases) {
    bridlewick::RunResult result = testing::sample_report({"h"}).results[0];
    result.status = bridlewick::TurnStatus::Nonzero;
    // Both outputs are emptied before `arrange` runs. The other order would wipe the raw output
    // that the last row sets.
    result.stdout_text.clear();
    result.stderr_text.clear();
    c.arrange(result);
    EXPECT_EQ(describe_result_failure(c.role, result), c.failure) << c.what;
  }
}

TEST(TurnReport, TimingComesFromTheRawResultOrNotAtAll) {
  // Works on the JSON value and not on the report type, so that a field can be given a value the
  // typed report might not hold.
  Json raw = Json::parse(testing::report_json(testing::sample_report({"a", "b"})));
  // The timing is put on the second result and the fallback section names `b`, so index 1 is
  // picked. Timing read from the first result would come out empty and fail the check.
  raw["results"][1]["model_ms"] = 7;
  raw["results"][1]["history_id"] = "h1";
  raw["fallback"] = Json::parse(R"({"ran":"b","fell_through":[]})");
  auto read = read_turn_report("judge", raw);
  ASSERT_TRUE(read) << fmt_provider_error(read.error());
  EXPECT_EQ(read->picked, 1u);
  EXPECT_EQ(read->timing, (Supplemental{7, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        std::string("h1")}));

  // One bad number drops the timing as a whole: `h1` is still in the JSON, yet the history id is
  // gone as well. The turn itself still reads.
  raw["results"][1]["model_ms"] = -5;
  read = read_turn_report("judge", raw);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->timing, Supplemental{});
}

// A value that is JSON but not an object is refused by its type, and the message quotes it in
// compact form.
TEST(TurnReport, AnUnreadableShapeQuotesTheValue) {
  EXPECT_EQ(read_turn_report("judge", Json::parse("[1,2]")).error(),
            ProviderError::unreadable_answer(
                "judge",
                "bridlewick report had an unreadable shape: invalid type: sequence, expected "
                "struct RunReport; got: [1,2]"));
}

TEST(TurnReport, RepliesCarryOnlyToolEvents) {
  bridlewick::RunReport report = testing::sample_report({"a"}, "done");
  // Just one count is set, and the reply must leave the others absent. An absent count is not the
  // same as zero.
  report.results[0].usage.output_tokens = 3;
  report.results[0].events = std::vector<bridlewick::ActionEvent>{
      {.kind = "tool_call", .name = "Bash", .index = 0, .tool_call_id = "t"},
      {.kind = "message", .index = 1},
      {.kind = "tool_result",
       .output = "ok",
       .index = 2,
       .status = bridlewick::ToolCallStatus::Completed}};
  auto turn = convert_run_outcome("respond", report);
  ASSERT_TRUE(turn);
  const RespondPayload reply = turn_reply(*turn);
  EXPECT_EQ(reply.message, "done");
  EXPECT_EQ(reply.usage, (Usage{std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}));
  // The message event between the two tool events is dropped, and the others keep their order.
  ASSERT_EQ(reply.events.size(), 2u);
  EXPECT_EQ(reply.events[0], (ToolEvent{"tool_call", "Bash", std::nullopt, std::nullopt, 0, "t"}));
  EXPECT_EQ(reply.events[1].kind, "tool_result");
  EXPECT_FALSE(reply.done);

  // Going back from a tool event cannot restore everything: the output survives, but the status
  // was lost when the reply was made.
  const bridlewick::ActionEvent back = action_event_from_tool_event(reply.events[1]);
  EXPECT_EQ(back.output, "ok");
  EXPECT_FALSE(back.status);  // not carried

  // No result is picked here and the list is empty, so the reply must be the default one, made
  // without reaching into the results.
  TurnReport nothing{testing::sample_report({}), std::nullopt, {}, std::nullopt};
  EXPECT_EQ(turn_reply(nothing), RespondPayload{});
}

// What a worker's tool kept running reaches the worker's turn event, from every candidate of a
// chain: the one that failed first may have started the server the one that answered used.
TEST(TurnReport, RepliesSayWhatEveryCandidateLeftRunning) {
  // There is no fallback section, so the first result is the one picked. The second one's process
  // must still appear in the reply, which shows that the list is gathered over the results, in
  // their order, and not taken from the pick.
  bridlewick::RunReport report = testing::sample_report({"a", "b"}, "done");
  report.results[0].left_running = {{4301, "python3 -m http.server"}};
  report.results[1].left_running = {{4302, "node serve.js"}};
  auto turn = convert_run_outcome("respond", report);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn_reply(*turn).left_running,
            (std::vector<bridlewick::LeftProcess>{{4301, "python3 -m http.server"},
                                                  {4302, "node serve.js"}}));
}

}  // namespace
}  // namespace vantorel
