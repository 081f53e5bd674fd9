/*
 * Checks the exact JSON text that write_provider_request produces for respond, user, assess,
 * supervisor and judge requests. Whole strings are compared, so key order, number form and
 * escaping count as much as the values. Judge requests take one more step: make_judge_query first
 * builds the request from a query, messages and optional evidence, or returns an error, and only a
 * built request is written. Optional parts without a value have their key left out, while an empty
 * message list is still written as `[]`.
 */
#include "judge/command/provider_request.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json/json_reader.hpp"

namespace vantorel {
namespace {

// The empty third member holds no tool events, and the tests below expect no `events` key for such
// a message.
std::vector<TranscriptMessage> one_user_message() {
  return {TranscriptMessage{MessageRole::user, "T", {}}};
}

TEST(ProviderRequest, RespondUserAndAssessAreWrittenKeyByKey) {
  const Skill skill{"N", "P", "I"};
  const auto messages = one_user_message();
  // Adjacent raw literals join into one string, so the expected text is a single line of JSON with
  // no spaces between its parts.
  EXPECT_EQ(write_provider_request(RespondRequest{skill, messages, std::nullopt}),
            R"({"op":"respond","skill":{"name":"N","path":"P","instructions":"I"},)"
            R"("messages":[{"role":"user","content":"T"}]})");
  EXPECT_EQ(write_provider_request(RespondRequest{skill, {}, "scope-skill"}),
            R"({"op":"respond","skill":{"name":"N","path":"P","instructions":"I"},)"
            R"("messages":[],"session":"scope-skill"})");
  EXPECT_EQ(write_provider_request(UserRequest{"A tester.", messages, "scope-user"}),
            R"({"op":"user","persona":"A tester.","messages":[{"role":"user","content":"T"}],)"
            R"("session":"scope-user"})");
  EXPECT_EQ(write_provider_request(UserRequest{"A tester.", {}, std::nullopt}),
            R"({"op":"user","persona":"A tester.","messages":[]})");
  EXPECT_EQ(write_provider_request(AssessRequest{"Summarize.", messages}),
            R"({"op":"assess","prompt":"Summarize.","messages":[{"role":"user","content":"T"}]})");
}

TEST(ProviderRequest, SupervisorKeysFollowTheirPresenceRules) {
  // Criterion, lost turn and notes are left unset, so `done_when` and `notes` do not appear.
  // `turn` is written all the same, and its outcome is `taken` when no turn was lost.
  SupervisorQuery bare;
  bare.task = "T";
  bare.persona = "P";
  bare.worktree = "/w";
  bare.history_name = "h-skill";
  bare.turn = 4;  // the turn number is not part of the request
  EXPECT_EQ(write_provider_request(SupervisorRequest{bare, {}, std::nullopt}),
            R"({"op":"supervisor","task":"T","persona":"P","worktree":"/w",)"
            R"("history_name":"h-skill","turn":{"outcome":"taken"},"messages":[]})");

  SupervisorQuery full = bare;
  full.criterion = "It builds.";
  full.lost = LostTurn{"timeout", "mock"};
  // A note's own addressee and the side it was delivered to are separate: the first is for both
  // yet was delivered to the worker, and both values are written. Only the second note has a
  // criterion, so only it gets that key.
  full.notes = {DeliveredNote{"ping me", std::nullopt, NoteAddressee::both, NoteAddressee::worker},
                DeliveredNote{"use the api", "the api is used", NoteAddressee::supervisor,
                              NoteAddressee::supervisor}};
  const auto messages = one_user_message();
  EXPECT_EQ(write_provider_request(SupervisorRequest{full, messages, "h-user"}),
            R"({"op":"supervisor","task":"T","persona":"P","done_when":"It builds.",)"
            R"("worktree":"/w","history_name":"h-skill","notes":[)"
            R"({"note":{"addressee":"both","text":"ping me"},"delivered_to":"worker"},)"
            R"({"note":{"addressee":"supervisor","text":"use the api",)"
            R"("criterion":"the api is used"},"delivered_to":"supervisor"}],)"
            R"("turn":{"outcome":"lost","cause":"timeout","harness":"mock"},)"
            R"("messages":[{"role":"user","content":"T"}],"session":"h-user"})");

  // The criterion set above still stands, so `done_when` remains, while the cleared notes take
  // their key with them and the absent harness is dropped from `turn`.
  full.lost = LostTurn{"crashed", std::nullopt};
  full.notes.clear();
  EXPECT_EQ(write_provider_request(SupervisorRequest{full, {}, std::nullopt}),
            R"({"op":"supervisor","task":"T","persona":"P","done_when":"It builds.",)"
            R"("worktree":"/w","history_name":"h-skill",)"
            R"("turn":{"outcome":"lost","cause":"crashed"},"messages":[]})");
}

TEST(ProviderRequest, MessagesToolEventsAndTexts) {
  // With `z` ahead of `a`, the expected output shows that keys keep their input order and are not
  // sorted.
  auto input = base::parse_json(R"({"z":1,"a":[true,null]})");
  ASSERT_TRUE(input);
  // The content mixes characters that JSON must escape with some that may pass as they are.
  // 18446744073709551615 is the largest 64-bit unsigned value, which a double could not hold
  // exactly.
  const std::vector<TranscriptMessage> messages = {
      TranscriptMessage{MessageRole::system, "s", {}},
      TranscriptMessage{
          MessageRole::assistant,
          "tab\there \x01 \"q\" \\ / \xc3\xa9t\xc3\xa9\n",
          {ToolEvent{"note", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
           ToolEvent{"tool_call", "bash", *input, "ok", 18446744073709551615u, "call-1"}}},
  };
  EXPECT_EQ(write_provider_request(AssessRequest{"p", messages}),
            R"({"op":"assess","prompt":"p","messages":[{"role":"system","content":"s"},)"
            R"({"role":"assistant","content":"tab\there \u0001 \"q\" \\ / )"
            "\xc3\xa9t\xc3\xa9"
            R"(\n","events":[{"kind":"note","index":0},)"
            R"({"kind":"tool_call","name":"bash","input":{"z":1,"a":[true,null]},"output":"ok",)"
            R"("index":18446744073709551615,"tool_call_id":"call-1"}]}]})");
}

TEST(ProviderRequest, JudgeRequestsCarryTheirScaleAndEvidence) {
  const auto messages = one_user_message();
  auto numeric = make_judge_query(JudgeQuery{"C", JudgeKind::numeric, std::pair{1.0, 5.0}},
                                  messages, std::nullopt);
  ASSERT_TRUE(numeric);
  EXPECT_EQ(write_provider_request(*numeric),
            R"({"op":"judge","kind":"numeric","criterion":"C","min":1.0,"max":5.0,)"
            R"("messages":[{"role":"user","content":"T"}]})");

  struct Bounds {
    double min, max;
    const char* written;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Whole doubles keep `.0`, and 1e20 and 1.5e-8 are written with an exponent. JSON has no
  // infinity or NaN, so both become null. A minimum above the maximum, 1.5e-8 and -2.25, is
  // written as given.
  const Bounds bounds[] = {
      {0, 10, R"("min":0.0,"max":10.0)"},
      {0.5, 1e20, R"("min":0.5,"max":1e20)"},
      {1.5e-8, -2.25, R"("min":1.5e-8,"max":-2.25)"},
      {-inf, std::numeric_limits<double>::quiet_NaN(), R"("min":null,"max":null)"},
  };
  for (const Bounds& b : bounds) {
    // The last `{}` is an absent evidence value, so no `evidence` key follows the messages.
    auto request =
        make_judge_query(JudgeQuery{"C", JudgeKind::numeric, std::pair{b.min, b.max}}, {}, {});
    ASSERT_TRUE(request);
    EXPECT_EQ(write_provider_request(*request),
              std::string(R"({"op":"judge","kind":"numeric","criterion":"C",)") + b.written +
                  R"(,"messages":[]})");
  }

  // A boolean query drops its scale.
  auto boolean =
      make_judge_query(JudgeQuery{"C", JudgeKind::boolean, std::pair{1.0, 5.0}}, {}, std::nullopt);
  ASSERT_TRUE(boolean);
  EXPECT_EQ(write_provider_request(*boolean),
            R"({"op":"judge","kind":"boolean","criterion":"C","messages":[]})");

  // A numeric query without a scale writes nothing.
  auto unscaled = make_judge_query(JudgeQuery{"C", JudgeKind::numeric, std::nullopt}, {}, {});
  // The refusal comes from make_judge_query itself, before write_provider_request is involved.
  ASSERT_FALSE(unscaled);
  EXPECT_EQ(fmt_provider_error(unscaled.error()),
            "invalid input: a numeric judge query needs a scale: the protocol's `numeric` request "
            "carries `min` and `max`");

  const std::vector<std::string> history = {"/h/one.jsonl"};
  struct EvidenceCase {
    RequestEvidence evidence;
    const char* written;
  };
  // `history_files` is written even when empty, as in the second case. `worktree` and `artifacts`
  // appear only when they hold something.
  const EvidenceCase cases[] = {
      {RequestEvidence{std::nullopt, history, {}}, R"({"history_files":["/h/one.jsonl"]})"},
      {RequestEvidence{"/w", {}, {}}, R"({"worktree":"/w","history_files":[]})"},
      {RequestEvidence{"/w", history, {"/w/a.md", "/b"}},
       R"({"worktree":"/w","history_files":["/h/one.jsonl"],"artifacts":["/w/a.md","/b"]})"},
  };
  for (const EvidenceCase& c : cases) {
    auto request =
        make_judge_query(JudgeQuery{"C", JudgeKind::boolean, std::nullopt}, {}, c.evidence);
    ASSERT_TRUE(request);
    // Each `written` text closes its own object, and the final brace closes the request opened in
    // the first literal.
    EXPECT_EQ(write_provider_request(*request),
              std::string(R"({"op":"judge","kind":"boolean","criterion":"C","messages":[],)") +
                  R"("evidence":)" + c.written + "}");
  }
}

}  // namespace
}  // namespace vantorel
