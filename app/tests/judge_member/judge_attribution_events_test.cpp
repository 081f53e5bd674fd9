// Which harness ran each driver-backed turn, as events: fell-through candidates, then the
// session whose history the turn left.
#include "app/judge_member/judge_attribution_events.hpp"

#include <gtest/gtest.h>

#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"

namespace tessaloom {
namespace {

using vantorel::CandidateAttribution;
using vantorel::ConversationTiming;
using vantorel::TurnAttributionEntry;

// The history id is filled in even for a candidate that did not run, so a case that needs it
// absent must reset it. The session id stays unset unless a test assigns it.
CandidateAttribution candidate(std::string id, bool ran, std::optional<std::string> failure,
                               std::string status = "ok") {
  CandidateAttribution c;
  c.harness = id;
  c.harness_id = id;
  c.ran = ran;
  c.failure_kind = std::move(failure);
  c.status = std::move(status);
  c.history_id = "h-" + id;
  return c;
}

// Fixes the turn index at 2 and the side to worker; a test wanting the judge's role in its
// payloads changes the side afterwards.
TurnAttributionEntry entry(std::optional<std::string> history_file,
                           std::vector<CandidateAttribution> candidates) {
  TurnAttributionEntry e;
  e.turn_index = 2;
  e.record.side = vantorel::TurnSide::worker;
  e.record.attribution.history_file = std::move(history_file);
  e.record.attribution.candidates = std::move(candidates);
  return e;
}

TEST(JudgeAttributionEvents, FellThroughCandidatesThenTheSessionOfTheOneThatRan) {
  testing::TempDir dir;
  // The last three parts of this path come back as separate payload fields: the folder "store",
  // the project "proj" and the session "run-1", which is the file name without its extension.
  const auto file = dir.path() / "store" / "proj" / "run-1.jsonl";
  testing::write_file(file, "12345");
  ConversationTiming timing;
  // Candidate "a" ran but failed, so the session must come from "b", the second in the list.
  auto e = entry(file.string(), {candidate("a", true, "rate_limit", "failed"),
                                 candidate("b", true, std::nullopt)});
  e.record.side = vantorel::TurnSide::judge;
  // "c" is not among the candidates yet still gets an event, so the fallback events follow this
  // list and its order, not the candidates.
  e.record.attribution.fell_through = {{"a", "rate-limited"}, {"c", "unavailable"}};
  e.record.attribution.candidates[1].session_id = "sess";
  timing.attribution.push_back(e);

  testing::CapturedEvents events;
  emit_judge_turn_attribution(events.emitter, timing);
  const auto envelopes = events.envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0]["kind"], "fallback-advanced");
  EXPECT_EQ(envelopes[0]["payload"].dump(),
            R"({"identity":"a","reason":"rate-limited","role":"judge","turn":2})");
  EXPECT_EQ(envelopes[1]["payload"]["identity"], "c");
  EXPECT_EQ(envelopes[2]["kind"], "bridlewick-session");
  EXPECT_EQ(envelopes[2]["payload"].dump(),
            R"({"role":"judge","turn":2,"identity":"b","session_id":"sess","history_id":"h-b",)"
            R"("history_dir":")" +
                (dir.path() / "store").string() +
                R"(","history_project":"proj","history_session":"run-1"})");
  // The size is read from the file on disk: the five characters written above.
  EXPECT_EQ(envelopes[2]["artifacts"].dump(),
            R"([{"id":"h-b","kind":"bridlewick_session","bytes":5}])");
}

TEST(JudgeAttributionEvents, OnlyALocatedHistoryAndAChosenCandidateGiveASession) {
  struct Case {
    std::optional<std::string> file;
    std::vector<CandidateAttribution> candidates;
    bool session;
  };
  const auto ran = candidate("x", true, std::nullopt);
  auto no_history_id = ran;
  no_history_id.history_id.reset();
  // A usable path is absolute, has a folder above the project, contains no "." or ".." part, is
  // valid UTF-8 and ends in a named .jsonl file; a doubled slash is tolerated. The candidate must
  // have run, carry a history id and have the status "ok". The status decides, not the failure
  // kind: "auth" with "failed" gives no session, while "auth" with "ok" does.
  const std::vector<Case> cases = {
      {"/store/proj/run-1.jsonl", {ran}, true},
      {"/store//proj/run-1.jsonl", {ran}, true},
      {std::nullopt, {ran}, false},
      {"/proj/run-1.jsonl", {ran}, false},
      {"store/proj/run-1.jsonl", {ran}, false},
      {"/store/../proj/run-1.jsonl", {ran}, false},
      {"/store/./proj/run-1.jsonl", {ran}, false},
      {"/store/proj/.jsonl", {ran}, false},
      {"/store/proj/run-1.json", {ran}, false},
      {"/store/proj/run-\xff.jsonl", {ran}, false},
      {"/store/proj/run-1.jsonl", {candidate("x", false, std::nullopt)}, false},
      {"/store/proj/run-1.jsonl", {candidate("x", true, "auth", "failed")}, false},
      {"/store/proj/run-1.jsonl", {candidate("x", true, "auth", "ok")}, true},
      {"/store/proj/run-1.jsonl", {no_history_id}, false},
      {"/store/proj/run-1.jsonl", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    ConversationTiming timing;
    timing.attribution.push_back(entry(c.file, c.candidates));
    testing::CapturedEvents events;
    emit_judge_turn_attribution(events.emitter, timing);
    // No entry here lists a fallen-through candidate, so a session event is the only one that
    // could appear.
    EXPECT_EQ(events.kinds().size(), c.session ? 1u : 0u);
    if (c.session) {
      // A history file that is gone still names its session, with no bytes.
      EXPECT_EQ(events.envelopes()[0]["artifacts"][0]["bytes"], 0);
      // An unset session id leaves the key out of the payload instead of writing a null.
      EXPECT_FALSE(events.payload("bridlewick-session").contains("session_id"));
    }
  }
  testing::CapturedEvents none;
  // A conversation without timing is accepted and emits nothing.
  emit_judge_turn_attribution(none.emitter, std::nullopt);
  EXPECT_TRUE(none.kinds().empty());
}

}  // namespace
}  // namespace tessaloom
