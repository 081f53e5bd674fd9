/*
 * Runs conversations against scripted providers instead of child processes and checks what the
 * loop of worker, supervisor and judges asks, tells its observer and returns. A test queues
 * replies, decisions and verdicts in a FakeScript kept by Fakes, passes the factories to
 * run_conversation, and reads the recorded calls and queries back from the same script. Recorder
 * collects the events and can ask for a stop, while a during_call hook acts in the middle of a
 * provider call to land notes, turn records or stops. These callbacks refer to locals of the test,
 * which must outlive the run. The remaining tests call the no-op tracker, timing and naming
 * helpers directly.
 */
#include "judge/conversation/run_conversation.hpp"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_writer.hpp"
#include "judge/conversation/conversation_timing.hpp"
#include "judge/conversation/noop_tracker.hpp"
#include "judge/conversation/outcome_json.hpp"
#include "judge/note/undelivered.hpp"
#include "judge/prompt/note_sections.hpp"
#include "judge/testing/fake_provider.hpp"

namespace vantorel {
namespace {

using testing::continue_answer;
using testing::done_answer;
using testing::FakeScript;
using testing::reply_text;

// Fake providers standing in for command entries: the entry's first word names the script.
struct Fakes {
  // The pointers are shared because the provider made during the run and the test that inspects it
  // afterwards must see the same script.
  std::map<std::string, std::shared_ptr<FakeScript>> scripts;

  // Creates the script on first use, so a test can fill it before the run or the factory can ask
  // for it first, and both get the same one. The returned copy of the pointer stays usable when
  // later names are added.
  std::shared_ptr<FakeScript> operator[](const std::string& name) {
    auto& script = scripts[name];
    if (!script) script = std::make_shared<FakeScript>();
    return script;
  }

  ProviderFactories factories() {
    ProviderFactories factories;
    // The lambda looks the script up when a provider is built, not when the factories are made. It
    // captures this, so the Fakes must outlive the returned factories. front() needs a command of
    // at least one word, which fake() supplies.
    factories.command = [this](CommandProvider settings, std::shared_ptr<SpawnHook>) {
      return testing::make_fake_provider((*this)[settings.argv.front()]);
    };
    return factories;
  }
};

// The single word is a key into Fakes::scripts and is not run as a program, because the command
// factory is replaced.
ResolvedProvider fake(std::string name) {
  return {ResolvedProvider::Command{{std::move(name)}}};
}

// The common starting point, which each test then changes. The session "s" is the prefix of
// history names such as "s-skill" and "s-user", and "notes.md" comes back in the evidence given to
// the supervisor. No criterion, eval or assessment is set, so a test that wants judging has to add
// it.
ResolvedConfig config_with_user() {
  ResolvedConfig config;
  config.task = "Fix the bug.";
  config.skill = Skill{"agent", "/work/tree", "Be brief."};
  config.session = "s";
  config.user = ResolvedUser{"a tester", {"notes.md"}, std::nullopt};
  config.provider = fake("solo");
  return config;
}

// Every event the observer saw, answering stop to the event `stop_at` (1-based) when set.
struct Recorder {
  std::vector<EngineEvent> events;
  std::optional<std::size_t> stop_at;

  ConversationObserver observer() {
    // The event is stored before the count is compared, so stop_at of 1 answers stop to the very
    // first event and that event is still recorded. Only the event at exactly that position gets
    // true. The lambda captures this, so the Recorder must stay alive and in place during the run.
    return [this](const EngineEvent& event) {
      events.push_back(event);
      return stop_at && events.size() == *stop_at;
    };
  }

  // One word per event: the variant, and for turn events the role.
  std::vector<std::string> shape() const {
    std::vector<std::string> out;
    for (const EngineEvent& event : events) {
      std::visit(
          [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            const auto role = [](MessageRole r) {
              return r == MessageRole::user ? ":user" : ":assistant";
            };
            // Each test compares the exact variant type, and an event of another type adds no
            // word. A shape therefore shows the order of the listed kinds but cannot prove that no
            // other kind was sent; a new kind needs its own branch here to be noticed.
            if constexpr (std::is_same_v<E, EngineEvent::TurnStarted>)
              out.push_back(std::string("started") + role(e.role));
            if constexpr (std::is_same_v<E, EngineEvent::Tool>) out.push_back("tool");
            if constexpr (std::is_same_v<E, EngineEvent::Action>) out.push_back("action");
            if constexpr (std::is_same_v<E, EngineEvent::Message>)
              out.push_back(std::string("message") + role(e.role));
            if constexpr (std::is_same_v<E, EngineEvent::TurnCompleted>)
              out.push_back(std::string("completed") + role(e.role) + (e.lost ? ":lost" : ""));
            if constexpr (std::is_same_v<E, EngineEvent::JudgeDecided>)
              out.push_back("decided:" + e.judge + ":" + e.decision);
            if constexpr (std::is_same_v<E, EngineEvent::JudgeTool>)
              out.push_back("judge-tool:" + e.judge);
            if constexpr (std::is_same_v<E, EngineEvent::Redirected>)
              out.push_back("redirected:" + e.input);
          },
          event.value);
    }
    return out;
  }
};

// A plan whose lost turns are waited out for no time, as many in a row as by default, for tests
// where the pacing is not the point.
ConversationPlan unpaced(ResolvedConfig config) {
  ConversationPlan plan{std::move(config)};
  // The pauses are overwritten in place, which keeps their number. This removes only the pacing's
  // own waits: a wait named in the error text still counts when it is longer, so a message such as
  // "retry after 30 seconds" would really hold a test up for that long.
  for (auto& pause : plan.lost_turn_pacing.pauses) pause = std::chrono::milliseconds(0);
  return plan;
}

// A host that has asked the conversation to stop from the start.
struct StoppedHook final : SpawnHook {
  base::FsResult<void> prepare(base::ChildSpec&, const SpawnContext&) override { return {}; }
  base::FsResult<std::optional<std::string>> group(const base::ChildProcess&,
                                                   const SpawnContext&) override {
    return std::nullopt;
  }
  // Answers stop for the whole run, yet a conversation under this hook can still complete: the
  // case of an unreadable turn below takes two worker turns and a decision. What the stop cuts is
  // the wait after a lost turn.
  bool stop_requested() override { return true; }
};

// The error a worker's turn fails with, the loss told to the supervisor.
std::unexpected<ProviderError> lost(ProviderFailureKind kind,
                                    std::string message = "the turn was lost") {
  // The default message holds no number, so no wait can be read from it and the pause depends on
  // the kind alone. Tests also compare the final error with this text plus whatever the loop
  // appends, so changing it changes their expectations.
  return std::unexpected(ProviderError::provider("respond", std::move(message), kind));
}

// Makes the first worker turn of `script` leave `record` behind, as a driver-backed worker does.
void leave_record_on_first_turn(FakeScript& script, TurnRecord record) {
  // The script is captured by reference and the hook is stored in that same script, so the
  // reference holds as long as the script stays where it is. The record is copied, so the caller's
  // own may go. Setting during_call replaces an earlier hook, so a test that needs both has to
  // wrap this one.
  script.during_call = [&script, record] {
    const auto worker_calls = std::ranges::count_if(
        script.calls, [](const std::string& call) { return call.starts_with("respond"); });
    // Both conditions are needed. The current call is already the last in the list when the hook
    // runs, and while the supervisor answers the first turn the worker count is still 1; without
    // the look at the last call the record would be left a second time.
    if (script.calls.back().starts_with("respond") && worker_calls == 1) {
      script.turns.push_back(record);
    }
  };
}

std::string json_of(const ConversationOutcome& outcome) {
  return base::to_compact_json(outcome_to_json(outcome));
}

std::vector<std::string> contents(const std::vector<TranscriptMessage>& transcript) {
  std::vector<std::string> out;
  for (const auto& message : transcript) out.push_back(message.content);
  return out;
}

TEST(RunConversation, WithoutAUserTheWorkerTakesOneTurnAndTheOutcomeIsSatisfied) {
  Fakes fakes;
  fakes["solo"]->replies.push_back(
      AgentReply{"Done it.", false, bridlewick::Usage{10, 2}, {ToolEvent{"tool_call", "Edit"}}});
  ResolvedConfig config = config_with_user();
  config.user.reset();
  auto outcome = run_conversation(ConversationPlan{config}, fakes.factories());
  ASSERT_TRUE(outcome);
  // The provider is reset before the first turn, and then the worker is called once. No supervisor
  // call follows, although the reply does not say it is done: without a user there is nobody to
  // ask.
  EXPECT_EQ(fakes["solo"]->calls, (std::vector<std::string>{"reset", "respond"}));
  EXPECT_EQ(fakes["solo"]->history_names, (std::vector<std::optional<std::string>>{"s-skill"}));
  EXPECT_TRUE(outcome->satisfied);
  EXPECT_FALSE(outcome->turn_limit_reached);
  // Parts that did not occur, such as verdicts, an assessment or a completion reason, have no key
  // at all, while the two control fields are written as null. The tool event gets index 0 from its
  // position.
  EXPECT_EQ(
      json_of(*outcome),
      R"({"schema_version":14,"transcript":{"messages":[{"role":"user","content":"Fix the bug."},)"
      R"({"role":"assistant","content":"Done it.","events":[{"kind":"tool_call","name":"Edit","index":0}]}]},)"
      R"("usage":{"input_tokens":10,"output_tokens":2},"control":null,"supervisor_control":null,"stopped_early":false})");
}

// A relaunch is a conversation of its own on every side: its worker's and its supervisor's turns
// run under sessions of that launch, never under the first launch's names.
TEST(RunConversation, ALaterLaunchNamesItsWorkerAndSupervisorSessionsForThatLaunch) {
  for (const std::uint64_t launch : {1u, 3u}) {
    SCOPED_TRACE(launch);
    Fakes fakes;
    auto solo = fakes["solo"];
    solo->replies = {reply_text("Patched."), reply_text("Tested.")};
    solo->decisions = {continue_answer("Now add a test.", "untested"), done_answer("tested")};
    solo->verdicts = {Verdict{true, "met", std::nullopt}};
    ResolvedConfig config = config_with_user();
    ConversationPlan plan{config};
    plan.launch = launch;
    ASSERT_TRUE(run_conversation(std::move(plan), fakes.factories()));
    // The first launch keeps the plain names, so launch 1 expects "s-skill" and "s-user", while
    // launch 3 expects "s-skill-3" and "s-user-3". The expected list holds four names because the
    // two worker turns alternate with two decisions.
    const std::string tail = launch > 1 ? "-" + std::to_string(launch) : "";
    const std::optional<std::string> worker = "s-skill" + tail;
    const std::optional<std::string> supervisor = "s-user" + tail;
    EXPECT_EQ(solo->history_names, (std::vector<std::optional<std::string>>{
                                       worker, supervisor, worker, supervisor}));
  }
}

TEST(RunConversation, ACompletedConversationJudgesItsCriterionEvalsAndAssessment) {
  Fakes fakes;
  auto solo = fakes["solo"];
  solo->replies = {reply_text("Patched."), reply_text("Tested.")};
  solo->decisions = {continue_answer("Now add a test.", "untested"),
                     done_answer("fixed and tested")};
  // The verdicts are consumed in the order of judging: the completion criterion, then the evals as
  // configured. The third one deliberately gives a boolean to the numeric eval, to show how an
  // answer of the wrong kind is kept.
  solo->verdicts = {Verdict{true, "criterion met", std::nullopt},
                    Verdict{true, "bool eval", std::nullopt},
                    Verdict{true, "a boolean for a number", std::nullopt}};
  solo->assessments = {
      Assessment{"Solid work.",
                 bridlewick::Usage{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.25}}};
  // The two sides get different controls so that both written forms appear: the worker's open one
  // becomes an object with session, directory and cwd, and the supervisor's unavailable one
  // becomes null with its reason under a key of its own.
  solo->worker_control = TurnControl{TurnControl::Open{TurnAddress{"s1", "/d", "/work/tree"}}};
  solo->supervisor_control = TurnControl{TurnControl::Unavailable{"no socket"}};
  ResolvedConfig config = config_with_user();
  // This configuration is built by hand and has not passed through validate_judge_config, so the
  // criterion is filled in for the user and for the configuration as a whole.
  config.user->done_when = "The bug is fixed.";
  config.done_when = "The bug is fixed.";
  config.evals = {BooleanEval{"Is it tidy?"}, NumericEval{"How good?", 2, 9}};
  config.assessment = "Assess the work.";
  Recorder recorder;
  auto outcome = run_conversation(ConversationPlan{config}, fakes.factories(), recorder.observer());
  ASSERT_TRUE(outcome);
  // The second supervisor turn has no message:user between its start and its end, because a
  // completion gives the worker no instruction. The three verdicts and the assessment that follow
  // add no word to the shape.
  EXPECT_EQ(recorder.shape(),
            (std::vector<std::string>{"started:assistant", "message:assistant",
                                      "completed:assistant", "started:user", "message:user",
                                      "completed:user", "started:assistant", "message:assistant",
                                      "completed:assistant", "started:user", "completed:user"}));
  EXPECT_EQ(contents(outcome->transcript),
            (std::vector<std::string>{"Fix the bug.", "Patched.", "Now add a test.", "Tested."}));
  ASSERT_EQ(solo->queries.size(), 2u);
  // The supervisor's request carries the worker's history name, "s-skill", while its own call runs
  // under "s-user". The turn in the request is that of the worker turn being decided on, here the
  // second.
  EXPECT_EQ(solo->queries[1].turn, 2u);
  EXPECT_EQ(solo->queries[1].history_name, "s-skill");
  EXPECT_EQ(solo->queries[1].criterion, "The bug is fixed.");
  EXPECT_EQ(solo->evidence.at(0), (EvidenceContext{"/work/tree", {}, {"notes.md"}}));
  EXPECT_EQ(solo->history_names.at(1), "s-user");
  EXPECT_EQ(solo->judge_queries.at(2),
            (JudgeQuery{"How good?", JudgeKind::numeric, std::pair{2.0, 9.0}}));
  // The boolean given for the numeric eval is summarised with 2, the low end of its scale of 2 to
  // 9, and does not count as true. The JSON below still shows the verdict as the judge gave it,
  // and the conversation stays satisfied.
  EXPECT_EQ(outcome->evals,
            (std::vector<EvalSummary>{{"Is it tidy?", "bool eval", false, true, 0},
                                      {"How good?", "a boolean for a number", true, false, 2}}));
  EXPECT_TRUE(outcome->satisfied);
  EXPECT_EQ(
      json_of(*outcome),
      R"({"schema_version":14,"transcript":{"messages":[{"role":"user","content":"Fix the bug."},)"
      R"({"role":"assistant","content":"Patched."},{"role":"user","content":"Now add a test."},)"
      R"({"role":"assistant","content":"Tested."}]},"verdicts":[)"
      R"({"criterion":"The bug is fixed.","kind":"boolean","verdict":{"value":true,"reason":"criterion met"}},)"
      R"({"criterion":"Is it tidy?","kind":"boolean","verdict":{"value":true,"reason":"bool eval"}},)"
      R"({"criterion":"How good?","kind":"numeric","verdict":{"value":true,"reason":"a boolean for a number"}}],)"
      R"("assessment":"Solid work.","completion_reason":"fixed and tested","usage":{"cost_usd":0.25},)"
      R"("control":{"session":"s1","session_dir":"/d","cwd":"/work/tree"},"supervisor_control":null,)"
      R"("supervisor_control_unavailable":"no socket","stopped_early":false})");
}

TEST(RunConversation, TheEndsOfTheLoopAndWhatTheyLeave) {
  struct Case {
    const char* name;
    // Arranges both the script and the configuration, since some ends depend on what the parties
    // say and others on the turn limit. It runs after config_with_user, so it only has to set what
    // differs.
    std::function<void(FakeScript&, ResolvedConfig&)> arrange;
    std::optional<std::string> settled;
    bool satisfied;
    bool turn_limit_reached;
    std::size_t worker_turns;
  };
  const std::vector<Case> cases = {
      {"the supervisor gives no instruction, with a blank reason",
       [](FakeScript& s, ResolvedConfig&) {
         // A reason of nothing but spaces counts as no reason, so the settled text is the fixed
         // one and does not quote the blank.
         s.replies = {reply_text("Hm.")};
         s.decisions = {SupervisorAnswer{{SupervisorDecision::NoInstruction{"  "}}, std::nullopt}};
       },
       std::string(kNoInstructionSettledText), false, false, 1},
      {"the supervisor's answer does not parse",
       [](FakeScript& s, ResolvedConfig&) {
         s.replies = {reply_text("Hm.")};
         // The first string is the parse error, shown in brackets. The second is the supervisor's
         // raw answer, which is trimmed before it is quoted, so " {oops " appears as {oops.
         s.decisions = {
             SupervisorAnswer{{SupervisorDecision::Unparseable{"eof", " {oops "}}, std::nullopt}};
       },
       "the supervisor's answer did not parse as a decision (eof), even asked again; settled on "
       "the work already done (supervisor's last answer: {oops)",
       false, false, 1},
      {"the turn limit with a user",
       [](FakeScript& s, ResolvedConfig& c) {
         // One decision is enough for two worker turns: after the second reply the limit is
         // reached, and the loop ends without asking the supervisor what to do next.
         c.max_turns = 2;
         s.replies = {reply_text("One."), reply_text("Two.")};
         s.decisions = {continue_answer("More.")};
       },
       std::nullopt, false, true, 2},
      {"a lost turn counts toward the limit",
       [](FakeScript& s, ResolvedConfig& c) {
         // The lost turn, "One." and "Two." make three turns, which uses up the limit of 3. If the
         // lost turn were not counted, the worker would be called a fourth time.
         c.max_turns = 3;
         s.replies = {std::unexpected(ProviderError::provider("respond", "busy",
                                                              ProviderFailureKind::RateLimit)),
                      reply_text("One."), reply_text("Two.")};
         s.decisions = {continue_answer("Again."), continue_answer("More.")};
       },
       std::nullopt, false, true, 3},
      {"a limit of one never asks the supervisor",
       [](FakeScript& s, ResolvedConfig& c) {
         c.max_turns = 1;
         s.replies = {reply_text("One.")};
       },
       std::nullopt, false, true, 1},
      {"the worker says it is done",
       [](FakeScript& s, ResolvedConfig&) { s.replies = {reply_text("All done.", true)}; },
       std::nullopt, true, false, 1},
      {"two equal no-op replies settle",
       [](FakeScript& s, ResolvedConfig&) {
         // Both replies reduce to the word OK, so they count as equal although the full stop
         // differs, and although they answer different instructions. The second reply settles the
         // loop before the supervisor is asked again, hence the single decision.
         s.replies = {reply_text("OK."), reply_text("OK")};
         s.decisions = {continue_answer("Go on.")};
       },
       "the agent and the supervisor repeated 2 no-op exchanges (no tool activity, and the same "
       "agent reply each time); settled on the work already done",
       false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    ResolvedConfig config = config_with_user();
    c.arrange(*fakes["solo"], config);
    auto outcome = run_conversation(unpaced(config), fakes.factories());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->settled_reason, c.settled);
    EXPECT_EQ(outcome->satisfied, c.satisfied);
    EXPECT_EQ(outcome->turn_limit_reached, c.turn_limit_reached);
    EXPECT_EQ(outcome->max_turns, config.max_turns);
    // The exact number of worker calls catches a loop that ends for the right reason but one turn
    // too early or too late. The count is signed, which is why the expected number is cast.
    EXPECT_EQ(std::ranges::count(fakes["solo"]->calls, "respond"),
              static_cast<long>(c.worker_turns));
    // The key must be present exactly when the loop settled. A completed conversation or one that
    // ran into its limit leaves it out instead of writing null.
    EXPECT_EQ(json_of(*outcome).find("\"settled_reason\"") != std::string::npos,
              c.settled.has_value());
  }
}

TEST(RunConversation, WithoutSettlingOnNoOpsTheSupervisorIsAskedEachTime) {
  Fakes fakes;
  // With settling on, the second "OK" would already end the loop. Here all three replies reach the
  // supervisor, and only its completion after the third ends the work.
  fakes["solo"]->replies = {reply_text("OK"), reply_text("OK"), reply_text("OK")};
  fakes["solo"]->decisions = {continue_answer("Go."), continue_answer("Go."), done_answer("fine")};
  ResolvedConfig config = config_with_user();
  config.settle_on_noop = false;
  auto outcome = run_conversation(ConversationPlan{config}, fakes.factories());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->completion_reason, "fine");
  EXPECT_EQ(fakes["solo"]->queries.size(), 3u);
}

TEST(NoopTracker, RepliesAreComparedByTheirRunsOfLettersAndDigits) {
  const std::string long_text(241, 'x');
  struct Case {
    const char* name;
    std::string instruction, first, second;
    bool first_events;
    bool settles;
  };
  // The limit is 240 characters for the reply and for the instruction, inclusive: 240 still
  // settles, and 241 on either side clears the run. Differences in punctuation and spacing
  // disappear in the comparison, while a difference in case keeps replies apart, so "OK" and "ok"
  // do not settle.
  const std::vector<Case> cases = {
      {"same word", "Go.", "OK", "OK", false, true},
      {"case differs", "Go.", "OK", "ok", false, false},
      {"punctuation and white space differ", "Go.", "Done,  thanks!", "done thanks", false, false},
      {"only punctuation and spacing differ", "Go.", "Done,  thanks!", "Done thanks", false, true},
      {"unicode letters are words", "Go.", "fertig—übergabe", "fertig übergabe", false, true},
      {"tool activity breaks the run", "Go.", "OK", "OK", true, false},
      {"a reply of 241 characters clears", "Go.", long_text, long_text, false, false},
      {"an instruction of 241 characters clears", long_text, "OK", "OK", false, false},
      {"240 characters still count", "Go.", std::string(240, 'y'), std::string(240, 'y'), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoopTracker tracker;
    // A first exchange has nothing to be compared with and cannot settle. When it had tool
    // activity, it is also no start of a run, so the equal reply after it is again a first one;
    // this is why the tool case expects false from the second call.
    EXPECT_FALSE(tracker.record(c.instruction, c.first, c.first_events));
    EXPECT_EQ(tracker.record(c.instruction, c.second, false), c.settles);
  }
  // Each stretch of punctuation and white space between words becomes one space and those at the
  // ends vanish, while letter case is kept.
  EXPECT_EQ(normalize_noop_reply("  Hello,\tworld!! 42 "), "Hello world 42");
}

// Each note reaches whom it is for, when it lands, and its answer says what became of it: notes
// waiting when a worker turn begins go into the instruction it answers; notes that land during a
// worker turn give the worker one more turn with all of them when one is for the worker, while a
// note for the supervisor alone reaches its next request and costs no worker turn; notes that
// land while the supervisor decides reach the next worker turn and the next request, or, when the
// decision ends the work, only their criterion reaches anyone: the verdicts.
TEST(RunConversation, NotesReachWhomTheyAreForAndAreAnsweredForWhatBecameOfThem) {
  Fakes fakes;
  auto solo = fakes["solo"];
  NoteInbox inbox;
  std::map<std::string, NoteReply> answers;
  // The text is copied before the note is moved into the inbox, because it serves as the key under
  // which the answer is stored later. The texts must differ from one another, or a later answer
  // would overwrite an earlier one.
  const auto submit = [&](Note note) {
    const std::string text = note.text;
    ASSERT_TRUE(inbox.submit_note(std::move(note),
                                  [&answers, text](NoteReply reply) { answers[text] = reply; }));
  };
  submit(Note{"before the start", "Docs updated."});
  solo->replies = {reply_text("First."), reply_text("Second."), reply_text("Third.")};
  // Two decisions serve three worker turns, because the turn that "note 1" asks for follows the
  // first without a supervisor call in between.
  solo->decisions = {continue_answer("Keep going."), done_answer("complete")};
  solo->verdicts = {Verdict{true, "docs are updated", std::nullopt}};
  std::map<std::string, int> calls;
  solo->during_call = [&] {
    // Numbers the calls separately by name, so "respond 2" is the second worker turn however many
    // supervisor calls came before. The current call is already in the list, so the notes land
    // while it is running and after its request was made.
    const std::string call = solo->calls.back() + " " + std::to_string(++calls[solo->calls.back()]);
    if (call == "respond 1") {
      submit(Note{"note 1"});
      submit(Note{"for the supervisor", std::nullopt, NoteAddressee::supervisor});
    } else if (call == "respond 2") {
      submit(Note{"also for the supervisor", std::nullopt, NoteAddressee::supervisor});
    } else if (call == "supervise_with_evidence 1") {
      submit(Note{"dated", "The plan is dated.", NoteAddressee::supervisor});
    } else if (call == "supervise_with_evidence 2") {
      submit(Note{"a late bar", "Tests pass.", NoteAddressee::both});
      submit(Note{"a late word"});
    }
  };
  ResolvedConfig config = config_with_user();
  // The test keeps submitting through its own inbox during the run and reads its closing reason
  // afterwards, so what the plan holds must share state with it. A copy with separate contents
  // would leave the answers empty.
  auto outcome = run_conversation(ConversationPlan{config, nullptr, inbox}, fakes.factories());
  ASSERT_TRUE(outcome);

  const NoteReply queued = NoteReply::delivered({NoteDisposition::Queued{}});
  // "note 1" is the only note that brings the worker an extra turn, so it alone is answered as
  // interrupted. The two late notes differ only because one has a criterion: that one is judged
  // with the finished work, while the plain word has no reader left and is returned as
  // undelivered.
  EXPECT_EQ(answers,
            (std::map<std::string, NoteReply>{
                {"before the start", queued},
                {"note 1", NoteReply::delivered({NoteDisposition::Interrupted{NoteParty::worker}})},
                {"for the supervisor", queued},
                {"also for the supervisor", queued},
                {"dated", queued},
                {"a late bar", NoteReply::delivered({NoteDisposition::JudgedWith{"complete"}})},
                {"a late word", NoteReply::not_delivered(encode_undelivered(
                                    {Undelivered::ConversationCompleted{"complete"}}))},
            }));
  // Three worker turns: the task's, the one the worker's note asked for, the supervisor's. Each
  // instruction holds the notes that waited for it, in one message.
  const auto note = [](std::string text, std::optional<std::string> criterion = std::nullopt,
                       NoteAddressee to = NoteAddressee::worker) {
    return Note{std::move(text), std::move(criterion), to};
  };
  EXPECT_EQ(
      contents(outcome->transcript),
      (std::vector<std::string>{
          render_notes_section(std::vector<Note>{note("before the start", "Docs updated.")}) +
              "\nFix the bug.",
          "First.",
          render_notes_section(std::vector<Note>{
              note("note 1"), note("for the supervisor", std::nullopt, NoteAddressee::supervisor)}),
          "Second.",
          render_notes_section(std::vector<Note>{
              note("also for the supervisor", std::nullopt, NoteAddressee::supervisor),
              note("dated", "The plan is dated.", NoteAddressee::supervisor)}) +
              "\nKeep going.",
          "Third.",
      }));
  // Each supervisor request holds every note accepted before it, and their criteria.
  ASSERT_EQ(solo->queries.size(), 2u);
  // The four are the note from before the start, the two from the first worker turn and the one
  // from the second. The first supervisor request is made only after the second worker turn, so it
  // sees them together.
  ASSERT_EQ(solo->queries[0].notes.size(), 4u);
  // A note for the supervisor reaches the worker first when it comes with one for the worker.
  EXPECT_EQ(solo->queries[0].notes[2].delivered_to, NoteAddressee::worker);
  EXPECT_EQ(solo->queries[0].notes[3].delivered_to, NoteAddressee::supervisor);
  // Only one of the four notes brought a criterion. The configuration has none of its own, so the
  // note's criterion is the whole text.
  EXPECT_EQ(solo->queries[0].criterion,
            render_criteria_section(NoteCriteria{{"Docs updated."}, std::nullopt}));
  // The request adds "dated", which landed during the first decision. The two late notes arrive
  // while this second request is already being answered, so they are not in it.
  ASSERT_EQ(solo->queries[1].notes.size(), 5u);
  EXPECT_EQ(solo->queries[1].notes[4].text, "dated");
  EXPECT_EQ(solo->queries[1].criterion,
            render_criteria_section(NoteCriteria{{"Docs updated.", "The plan is dated."}, {}}));
  // Every accepted criterion joins the completion criterion, the late one too.
  EXPECT_EQ(outcome->completion_criterion->text,
            *render_criteria_section(NoteCriteria{
                {"Docs updated.", "The plan is dated.", "Tests pass."}, std::nullopt}));
  // The inbox closes with the same reason that the undelivered word was answered with, so whoever
  // holds the inbox later can still learn how the conversation ended.
  EXPECT_EQ(inbox.closed_reason(),
            encode_undelivered({Undelivered::ConversationCompleted{"complete"}}));
}

// Notes that land while the supervisor gives up or while the last allowed worker turn runs reach
// nobody, criterion or not: the inbox's close answers them with how the conversation ended.
TEST(RunConversation, NotesThatNoPartyWillReadAreAnsweredByTheEnd) {
  const struct {
    const char* name;
    std::uint32_t max_turns;
    std::string call;  // the call during which the notes land
    Undelivered end;
  } cases[] = {
      {"no instruction",
       8,
       "supervise_with_evidence",
       {Undelivered::MemberSettled{std::string(kNoInstructionSettledText)}}},
      {"the last turn",
       1,
       "respond",
       {Undelivered::MemberSettled{"the conversation ended without a completion decision"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    NoteInbox inbox;
    std::vector<NoteReply> answers;
    solo->replies = {reply_text("First.")};
    solo->decisions = {SupervisorAnswer{{SupervisorDecision::NoInstruction{""}}, std::nullopt}};
    solo->during_call = [&] {
      if (solo->calls.back() != c.call) return;
      // One note carries a criterion and one does not. In the completed conversation above these
      // two kinds part ways; here nothing was completed, so both must get the same answer.
      for (Note note : {Note{"a bar", "Tests pass.", NoteAddressee::supervisor}, Note{"a word"}}) {
        ASSERT_TRUE(
            inbox.submit_note(std::move(note), [&](NoteReply reply) { answers.push_back(reply); }));
      }
    };
    ResolvedConfig config = config_with_user();
    config.max_turns = c.max_turns;
    auto outcome = run_conversation(ConversationPlan{config, nullptr, inbox}, fakes.factories());
    ASSERT_TRUE(outcome);
    const auto unread = NoteReply::not_delivered(encode_undelivered(c.end));
    EXPECT_EQ(answers, (std::vector<NoteReply>{unread, unread}));
    // Nothing may count as delivered, and the criterion of the unread note must not join the
    // completion criterion, or later verdicts would be held to a bar that no party saw.
    EXPECT_TRUE(inbox.delivered().empty());
    EXPECT_FALSE(outcome->completion_criterion);
  }
}

TEST(RunConversation, AnObserverThatStopsAtOnceStillGetsJudgesAndAnAssessment) {
  Fakes fakes;
  fakes["solo"]->assessments = {Assessment{"Nothing happened.", std::nullopt}};
  NoteInbox inbox;
  ResolvedConfig config = config_with_user();
  config.assessment = "Assess.";
  // The first event is the start of the worker's turn, so the stop takes effect before the worker
  // is called. The call list below confirms it: a reset and then the assessment, with no respond
  // between them.
  Recorder recorder{.stop_at = 1};
  auto outcome = run_conversation(ConversationPlan{config, nullptr, inbox}, fakes.factories(),
                                  recorder.observer());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->stopped_early);
  EXPECT_EQ(contents(outcome->transcript), std::vector<std::string>{"Fix the bug."});
  EXPECT_EQ(fakes["solo"]->calls, (std::vector<std::string>{"reset", "assess_with_evidence"}));
  EXPECT_EQ(outcome->assessment, "Nothing happened.");
  // The reason in the inbox speaks of a run cut short, which keeps this end apart from a turn
  // limit or a supervisor that gave up.
  EXPECT_EQ(inbox.closed_reason(),
            encode_undelivered({Undelivered::MemberSettled{
                "the run was short-circuited before it reached a completion decision"}}));
  EXPECT_NE(json_of(*outcome).find(R"("stopped_early":true)"), std::string::npos);
}

// An operator's redirection of the worker's turn is told when the turn ends, before its reply,
// and stands in the transcript as the instruction the reply answers.
TEST(RunConversation, ARedirectedTurnAnswersTheOperatorsText) {
  Fakes fakes;
  AgentReply redirected = reply_text("Wrote notes.md instead.");
  // Two redirections in one turn show that they are kept in order and singly: each gets its own
  // event and its own transcript message.
  redirected.redirections = {"Stop.", "Write notes.md instead."};
  fakes["solo"]->replies = {redirected};
  fakes["solo"]->decisions = {done_answer("fine")};
  Recorder recorder;
  auto outcome = run_conversation(ConversationPlan{config_with_user()}, fakes.factories(),
                                  recorder.observer());
  ASSERT_TRUE(outcome);
  // The redirections come after the start and before the reply's message, so an observer that
  // rebuilds the conversation from the events gets the same order as the transcript.
  EXPECT_EQ(recorder.shape(),
            (std::vector<std::string>{"started:assistant", "redirected:Stop.",
                                      "redirected:Write notes.md instead.", "message:assistant",
                                      "completed:assistant", "started:user", "completed:user"}));
  EXPECT_EQ(contents(outcome->transcript),
            (std::vector<std::string>{"Fix the bug.", "Stop.", "Write notes.md instead.",
                                      "Wrote notes.md instead."}));
  // The supervisor judged the reply against the text it answers.
  ASSERT_EQ(fakes["solo"]->calls.back(), "supervise_with_evidence");
  // In the conversation the supervisor got, index 0 is the task, 1 is "Stop." and 2 is the second
  // redirection, directly before the reply. The original task stays at the front and is not
  // replaced.
  EXPECT_EQ(fakes["solo"]->conversations.back().at(2).content, "Write notes.md instead.");
}

TEST(RunConversation, AStopDuringTheLiveTurnEndsBeforeTheSupervisor) {
  Fakes fakes;
  // A streamed tool_call becomes a tool event and the thinking entry an action event. Both are
  // sent while the worker's turn is still running, which lets the stop fall in the middle of it.
  fakes["solo"]->streamed = {bridlewick::ActionEvent{"tool_call", "Bash"},
                             bridlewick::ActionEvent{"thinking"}};
  fakes["solo"]->replies = {reply_text("Partial.")};
  Recorder recorder{.stop_at = 3};  // started, tool, action
  auto outcome = run_conversation(ConversationPlan{config_with_user()}, fakes.factories(),
                                  recorder.observer());
  ASSERT_TRUE(outcome);
  // The reply is still taken into the transcript, but neither its message nor the end of the turn
  // is told: after the observer's stop no further event arrives.
  EXPECT_EQ(recorder.shape(), (std::vector<std::string>{"started:assistant", "tool", "action"}));
  EXPECT_TRUE(outcome->stopped_early);
  EXPECT_EQ(contents(outcome->transcript), (std::vector<std::string>{"Fix the bug.", "Partial."}));
  EXPECT_TRUE(fakes["solo"]->queries.empty());
}

TEST(RunConversation, ALostCommandTurnIsHandedToTheSupervisor) {
  Fakes fakes;
  auto solo = fakes["solo"];
  // A timeout may heal with another instruction, so the loop goes on. The second reply says it is
  // done, which ends the conversation without another decision; one query is therefore the whole
  // count.
  solo->replies = {std::unexpected(ProviderError::provider("respond", "timed out",
                                                           ProviderFailureKind::Timeout)),
                   reply_text("Recovered.", true)};
  solo->decisions = {continue_answer("Try again, smaller.")};
  auto outcome = run_conversation(unpaced(config_with_user()), fakes.factories());
  ASSERT_TRUE(outcome);
  ASSERT_EQ(solo->queries.size(), 1u);
  // With no turn record to consult, the cause is the word for the error's own kind and no harness
  // can be named.
  EXPECT_EQ(solo->queries[0].lost, (LostTurn{"timeout", std::nullopt}));
  EXPECT_EQ(solo->queries[0].turn, 1u);
  EXPECT_EQ(contents(outcome->transcript),
            (std::vector<std::string>{"Fix the bug.", "Try again, smaller.", "Recovered."}));

  // The records the lost turn left name the candidate that ran and its failure; a record of an
  // earlier turn says nothing of it.
  Fakes recorded;
  // This record is in the script before the run starts and stands for a turn that went well. If it
  // were taken for the lost turn's own, the supervisor would hear of claude@1 instead of the one
  // that failed.
  TurnRecord earlier;
  earlier.side = TurnSide::worker;
  earlier.attribution.candidates = {
      CandidateAttribution{"claude", "claude@1", {}, {}, "ok", true, true}};
  TurnRecord turn;
  turn.side = TurnSide::worker;
  turn.attribution.candidates = {
      CandidateAttribution{"claude", "claude@1", {}, {}, "nonzero", true, false},
      CandidateAttribution{"codex", "codex@2", {}, {}, "timeout", true, true, "rate_limit"}};
  auto script = recorded["solo"];
  script->replies = {reply_text("One."), lost(ProviderFailureKind::Other),
                     lost(ProviderFailureKind::Protocol), reply_text("Two.", true)};
  script->decisions = {continue_answer("Go on."), continue_answer("Again."),
                       continue_answer("Once more.")};
  script->turns = {earlier};
  script->during_call = [&] {
    // One query made so far means the first reply was decided on and the second worker turn is
    // running. The third turn is lost without leaving a record, which checks that the second
    // turn's record is not used again.
    if (script->calls.back() == "respond" && script->queries.size() == 1) {
      script->turns.push_back(turn);
    }
  };
  auto completed = run_conversation(unpaced(config_with_user()), recorded.factories());
  ASSERT_TRUE(completed);
  ASSERT_EQ(script->queries.size(), 3u);
  // The last candidate's failure word, rate_limit, is used ahead of its status timeout and ahead
  // of the error's kind, Other. The next query falls back to the kind, with no harness, because
  // nothing new was recorded.
  EXPECT_EQ(script->queries[1].lost, (LostTurn{"rate_limit", "codex@2"}));
  EXPECT_EQ(script->queries[2].lost, (LostTurn{"protocol", std::nullopt}));
}

// A lost worker turn is a turn that started and ended: its end is told with what it spent and
// why it was lost, whether the conversation goes on or ends with it, and the turn after it is
// numbered after it.
TEST(RunConversation, ALostTurnEndsWithItsCauseAndTheNextIsNumberedAfterIt) {
  // The error itself carries no usage, so the tokens of a turn that failed can come only from its
  // record. The 40 input tokens are looked for in the event that ends the turn.
  TurnRecord spent;
  spent.side = TurnSide::worker;
  spent.attribution.usage = bridlewick::Usage{40, 3};
  spent.attribution.candidates = {
      CandidateAttribution{"claude", "claude@1", {}, {}, "timeout", true, true}};
  struct Case {
    const char* name;
    ProviderFailureKind kind;
    bool goes_on;
  };
  const Case cases[] = {
      {"a passing cause", ProviderFailureKind::Timeout, true},
      {"a cause no instruction heals", ProviderFailureKind::Auth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    solo->replies = {lost(c.kind), reply_text("Recovered.", true)};
    solo->decisions = {continue_answer("Try again, smaller.")};
    leave_record_on_first_turn(*solo, spent);
    Recorder recorder;
    auto outcome =
        run_conversation(unpaced(config_with_user()), fakes.factories(), recorder.observer());
    EXPECT_EQ(outcome.has_value(), c.goes_on);
    std::vector<std::string> worker_turns;
    // Keeps only the worker's starts and ends, since the numbering of its turns is what is
    // compared. Supervisor turns would mix further numbers into the list.
    for (const EngineEvent& event : recorder.events) {
      if (const auto* started = std::get_if<EngineEvent::TurnStarted>(&event.value);
          started && started->role == MessageRole::assistant) {
        worker_turns.push_back(fmt::format("started {}", started->turn));
      }
      if (const auto* completed = std::get_if<EngineEvent::TurnCompleted>(&event.value);
          completed && completed->role == MessageRole::assistant) {
        std::string line = fmt::format("completed {}", completed->turn);
        if (completed->lost) {
          // Usage that was not reported prints as in=0 and an unnamed harness as "-", so a lost
          // record shows up as a different line instead of failing on an empty optional.
          line += fmt::format(" lost {} {} in={}", completed->lost->cause,
                              completed->lost->harness.value_or("-"),
                              completed->usage ? completed->usage->input_tokens.value_or(0) : 0);
        }
        worker_turns.push_back(line);
      }
    }
    // Both cases expect the cause timeout, even the one whose error is of kind Auth: the record's
    // status is used for the account. The kind still decides whether the loop goes on, so only the
    // first case has a second turn.
    std::vector<std::string> expected = {"started 1", "completed 1 lost timeout claude@1 in=40"};
    if (c.goes_on) expected.insert(expected.end(), {"started 2", "completed 2"});
    EXPECT_EQ(worker_turns, expected);
  }
}

// A lost turn's cause, in the event that ends it and as the supervisor hears it, is what ended
// it: the driver's word for a record that names the failure; for one that ended `ok` the session
// the driver could not keep, else the failure's own kind; and a turn the host stopped while it
// ran was cancelled, whatever its record or its error says.
TEST(RunConversation, ALostTurnsCauseIsWhatEndedIt) {
  // The flag is optional because unset differs from false: only a record with status ok and kept
  // explicitly false gives session_not_kept. With ok and true there is nothing in the record to
  // blame, and the error's kind is told instead.
  const auto record = [](const std::string& status, std::optional<bool> kept) {
    TurnRecord r;
    r.side = TurnSide::worker;
    r.attribution.session_kept = kept;
    r.attribution.candidates = {
        CandidateAttribution{"claude", "claude@1", {}, {}, status, true, true}};
    r.attribution.candidates[0].session_id = "tok-1";
    return r;
  };
  struct Case {
    const char* name;
    std::optional<TurnRecord> left;
    ProviderFailureKind kind;
    bool host_stopped;
    LostTurn told;
  };
  const Case cases[] = {
      {"a session not kept", record("ok", false), ProviderFailureKind::Other, false,
       LostTurn{"session_not_kept", "claude@1"}},
      {"a record that says ok", record("ok", true), ProviderFailureKind::Protocol, false,
       LostTurn{"protocol", "claude@1"}},
      {"a status", record("nonzero", std::nullopt), ProviderFailureKind::Protocol, false,
       LostTurn{"nonzero", "claude@1"}},
      {"a stop, no record", std::nullopt, ProviderFailureKind::Protocol, true,
       LostTurn{"cancelled", std::nullopt}},
      {"a stop over a record", record("nonzero", std::nullopt), ProviderFailureKind::Protocol, true,
       LostTurn{"cancelled", "claude@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    solo->replies = {lost(c.kind), reply_text("Recovered.", true)};
    solo->decisions = {continue_answer("Go on.")};
    if (c.left) leave_record_on_first_turn(*solo, *c.left);
    ConversationPlan plan = unpaced(config_with_user());
    // The host's stop is seen once the turn has failed; only the account reads it here.
    bool stopping = false;
    if (c.host_stopped) {
      // The previous hook is copied into the new one before during_call is overwritten, so a
      // record is still left when the case has one. It has to run first to have the record in
      // place when the stop is seen.
      solo->during_call = [&, inner = solo->during_call] {
        if (inner) inner();
        // The flag follows the current call and drops back to false when the supervisor is called.
        // The stop is thus tied to the worker's turn, and the supervisor still hears of the loss
        // because an unreadable turn brings no wait to cut.
        stopping = solo->calls.back().starts_with("respond");
      };
      plan.host_waits.stop = [&] { return stopping; };
    }
    Recorder recorder;
    (void)run_conversation(std::move(plan), fakes.factories(), recorder.observer());
    std::optional<LostTurn> ended;
    // Takes the first lost end and stops there. A run in which no turn was told as lost leaves the
    // optional empty and fails the comparison.
    for (const EngineEvent& event : recorder.events) {
      if (const auto* completed = std::get_if<EngineEvent::TurnCompleted>(&event.value);
          completed && completed->lost) {
        ended = completed->lost;
        break;
      }
    }
    // The event and the supervisor's request are checked against the same expected value, so the
    // two accounts of one loss cannot drift apart.
    EXPECT_EQ(ended, c.told);
    ASSERT_FALSE(solo->queries.empty());
    EXPECT_EQ(solo->queries[0].lost, c.told);
  }
}

// A conversation whose worker never took a turn has nothing to call complete: the supervisor's
// completion after a lost turn then ends it with the lost turn's error, as any other end of such
// a conversation does. Once the worker has taken a turn, a completion after a lost one stands.
TEST(RunConversation, AConversationWithoutATakenWorkerTurnNeverCompletes) {
  const std::string no_turn =
      " (the supervisor called the work complete, but the worker has taken no turn)";
  struct Case {
    const char* name;
    std::vector<std::expected<AgentReply, ProviderError>> replies;
    std::vector<SupervisorAnswer> decisions;
    std::uint32_t max_turns;
    // The error's kind and what its message adds to the worker's; none: the loop completed.
    std::optional<ProviderFailureKind> kind;
    std::string gave_up;
  };
  // The first four cases have no reply from the worker at all and must end in its error. When
  // several turns were lost, the last one gives the kind: Timeout followed by RateLimit ends as
  // RateLimit. Only the final case has a taken turn, and there the completion stands.
  const std::vector<Case> cases = {
      {"a lone lost turn called complete",
       {lost(ProviderFailureKind::Overloaded)},
       {done_answer("looks done")},
       8,
       ProviderFailureKind::Overloaded,
       no_turn},
      {"two lost turns, the second called complete",
       {lost(ProviderFailureKind::Timeout), lost(ProviderFailureKind::RateLimit)},
       {continue_answer("Again."), done_answer("looks done")},
       8,
       ProviderFailureKind::RateLimit,
       no_turn},
      {"the supervisor gives no instruction",
       {lost(ProviderFailureKind::Other)},
       {SupervisorAnswer{{SupervisorDecision::NoInstruction{"?"}}, std::nullopt}},
       8,
       ProviderFailureKind::Other,
       ""},
      {"the only turn allowed is lost",
       {lost(ProviderFailureKind::Protocol)},
       {},
       1,
       ProviderFailureKind::Protocol,
       " (the worker's turn was lost, and it was the last of the 1 worker turns this "
       "conversation allows)"},
      {"a taken turn, then a lost one called complete",
       {reply_text("One."), lost(ProviderFailureKind::Overloaded)},
       {continue_answer("More."), done_answer("done after all")},
       8,
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    // The queues are filled with copies, because the table is const and each script uses up its
    // own answers.
    solo->replies.assign(c.replies.begin(), c.replies.end());
    solo->decisions.assign(c.decisions.begin(), c.decisions.end());
    solo->verdicts = {Verdict{true, "met", std::nullopt}};
    ResolvedConfig config = config_with_user();
    config.max_turns = c.max_turns;
    // The criterion gives the judges something to do. Without it, the check at the end that no
    // judge was asked would hold even if judging had started.
    config.done_when = "The bug is fixed.";
    auto outcome = run_conversation(unpaced(config), fakes.factories());
    if (!c.kind) {
      ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
      EXPECT_EQ(outcome->completion_reason, "done after all");
      EXPECT_TRUE(outcome->satisfied);
      continue;
    }
    ASSERT_FALSE(outcome);
    // Compares the whole error, so the kind and the full text must match. A supervisor that merely
    // gives no instruction adds nothing to the worker's message, while a refused completion and a
    // used-up limit each append their explanation.
    EXPECT_EQ(outcome.error().error, (EngineError{EngineError::Run{ProviderError::provider(
                                         "respond", "the turn was lost" + c.gave_up, *c.kind)}}));
    // Nothing was judged of work that was never done.
    EXPECT_TRUE(solo->judge_queries.empty());
  }
}

// A worker that cannot take its turn never spins the supervisor: a cause no instruction heals
// ends the loop at once, and any other is bounded by the turn limit and by the lost turns allowed
// in a row, each ending with the worker's own error.
TEST(RunConversation, LostTurnsAreBoundedAndAnUnhealableOneEndsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::expected<AgentReply, ProviderError>> replies;
    std::uint32_t max_turns;
    std::size_t supervisor_calls;
    std::size_t worker_calls;
    // The error's kind and what its message adds to the worker's; none: the loop completed.
    std::optional<ProviderFailureKind> kind;
    std::string gave_up;
  };
  std::vector<Case> cases;
  // Each of these kinds gets one worker call and no supervisor call, although seven more turns
  // would be allowed. The message gets no addition, since the worker's own error already says why
  // the work ended.
  for (const auto kind :
       {ProviderFailureKind::Auth, ProviderFailureKind::ModelNotFound, ProviderFailureKind::Quota,
        ProviderFailureKind::Spawn, ProviderFailureKind::Cancelled}) {
    cases.push_back({"unhealable", {lost(kind)}, 8, 0, 1, kind, ""});
  }
  // Three losses are each handed to the supervisor; the fourth ends the loop without asking. That
  // makes four worker calls and three supervisor calls, well below the limit of 8, so the count in
  // a row is what stops it. The causes differ, which shows that the count does not depend on the
  // kind.
  cases.push_back({"lost in a row",
                   {lost(ProviderFailureKind::RateLimit), lost(ProviderFailureKind::Overloaded),
                    lost(ProviderFailureKind::Other), lost(ProviderFailureKind::Timeout)},
                   8,
                   3,
                   4,
                   ProviderFailureKind::Timeout,
                   " (the worker's turn was lost 4 times in a row)"});
  // The two hours named in the text exceed the longest wait of 15 minutes, so the loop gives up at
  // once. This holds although unpaced sets the pauses to zero: the wait that a tool names is read
  // separately.
  cases.push_back(
      {"a tool that asks for a longer wait than is waited out",
       {lost(ProviderFailureKind::RateLimit, "the turn was lost; please try again in 2 hours")},
       8,
       0,
       1,
       ProviderFailureKind::RateLimit,
       " (the tool asks to wait 2 h before the next try, longer than the 15 min a "
       "lost turn is waited out)"});
  // The first reply leads to one decision, and the second turn is both lost and the last allowed.
  // There is no turn left for an instruction to act in, so the supervisor is not asked about it.
  cases.push_back({"the last turn allowed is lost",
                   {reply_text("One."), lost(ProviderFailureKind::Protocol)},
                   2,
                   1,
                   2,
                   ProviderFailureKind::Protocol,
                   " (the worker's turn was lost, and it was the last of the 2 worker turns "
                   "this conversation allows)"});
  // Seven worker turns: three losses, a reply, two losses and a final reply that says it is done.
  // The supervisor is asked after the first six. Had "One." not set the count back, the next loss
  // would have been the fourth and ended the run.
  cases.push_back(
      {"a taken turn starts the count in a row again",
       {lost(ProviderFailureKind::Other), lost(ProviderFailureKind::Other),
        lost(ProviderFailureKind::Other), reply_text("One."), lost(ProviderFailureKind::Other),
        lost(ProviderFailureKind::Other), reply_text("Two.", true)},
       8,
       6,
       7,
       std::nullopt,
       ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    solo->replies.assign(c.replies.begin(), c.replies.end());
    // Eight decisions are more than any case uses, so the loop ends by its own rules and not
    // because the script has run out of answers.
    for (int i = 0; i < 8; ++i) solo->decisions.push_back(continue_answer("Try again."));
    ResolvedConfig config = config_with_user();
    config.max_turns = c.max_turns;
    auto outcome = run_conversation(unpaced(config), fakes.factories());
    // These counts are checked before the result is looked at, so they apply to the failing cases
    // as well as to the one that completes.
    EXPECT_EQ(solo->queries.size(), c.supervisor_calls);
    EXPECT_EQ(std::ranges::count(solo->calls, "respond"), static_cast<long>(c.worker_calls));
    if (!c.kind) {
      EXPECT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
      continue;
    }
    ASSERT_FALSE(outcome);
    const auto& run = std::get<EngineError::Run>(outcome.error().error.value);
    const auto& failure = std::get<ProviderError::Provider>(run.error.value);
    EXPECT_EQ(failure.kind, c.kind);
    // The whole message: the worker's own error, then what the loop adds to it.
    const auto last_lost = std::ranges::find_if(c.replies.rbegin(), c.replies.rend(),
                                                [](const auto& reply) { return !reply; });
    ASSERT_NE(last_lost, c.replies.rend());
    const auto& worker_error = std::get<ProviderError::Provider>(last_lost->error().value);
    EXPECT_EQ(failure.message, worker_error.message + c.gave_up);
  }
}

// A turn lost to a cause that passes with time, or whose tool names a wait, is waited out before
// the supervisor hears of it, and the host's stop ends that wait at once and the conversation
// with it: the supervisor is never asked. A loss that time does not heal is told at once.
TEST(RunConversation, ALostTurnIsWaitedOutBeforeTheSupervisorUnlessAStopEndsTheWait) {
  struct Case {
    const char* name;
    ProviderFailureKind kind;
    std::string message;
    std::string gave_up;  // empty: the supervisor was told at once and the conversation went on
  };
  const std::vector<Case> cases = {
      {"a rate limit", ProviderFailureKind::RateLimit, "busy",
       " (the conversation was stopped during the 1 h wait after it)"},
      {"an overloaded service", ProviderFailureKind::Overloaded, "busy",
       " (the conversation was stopped during the 1 h wait after it)"},
      {"a timeout", ProviderFailureKind::Timeout, "late",
       " (the conversation was stopped during the 1 h wait after it)"},
      {"an unreadable turn", ProviderFailureKind::Protocol, "garbled", ""},
      {"another failure that names a wait", ProviderFailureKind::Other, "failed; Retry-After: 30",
       " (the conversation was stopped during the 30 s wait after it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    auto solo = fakes["solo"];
    solo->replies = {lost(c.kind, c.message), reply_text("Done.", true)};
    solo->decisions = {continue_answer("Again.")};
    // The hook reports a stop from the start, but the worker's first turn still runs. The stop is
    // seen once the wait begins, which is how the test can use pauses of an hour and finish
    // quickly.
    ConversationPlan plan{config_with_user(), std::make_shared<StoppedHook>()};
    // Long enough that a wait the stop did not cut would outlast the test's time limit.
    plan.lost_turn_pacing.pauses = {std::chrono::hours(1), std::chrono::hours(1)};
    auto outcome = run_conversation(std::move(plan), fakes.factories());
    // An unreadable turn has no pause, so there is no wait for the stop to end. The supervisor is
    // asked once and the worker takes its second turn, despite the hook.
    if (c.gave_up.empty()) {
      ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
      EXPECT_EQ(solo->queries.size(), 1u);
      EXPECT_EQ(std::ranges::count(solo->calls, "respond"), 2);
      continue;
    }
    ASSERT_FALSE(outcome);
    // The appended text names the wait that was cut. For the passing causes it is the configured 1
    // h; for the other failure, whose own pause is zero, it is the 30 s read from its message.
    EXPECT_EQ(outcome.error().error, (EngineError{EngineError::Run{ProviderError::provider(
                                         "respond", c.message + c.gave_up, c.kind)}}));
    EXPECT_TRUE(solo->queries.empty());
    EXPECT_EQ(std::ranges::count(solo->calls, "respond"), 1);
  }
}

// The host's own stop (a condemnation, which the spawn hook does not report) cuts the wait after a
// lost turn as a cancel does, and the host hears the wait begin and end, so that its liveness rules
// do not take the wait for a stall.
TEST(RunConversation, TheHostsOwnStopCutsTheWaitItHearsOf) {
  Fakes fakes;
  auto solo = fakes["solo"];
  solo->replies = {lost(ProviderFailureKind::RateLimit, "busy"), reply_text("Done.", true)};
  solo->decisions = {continue_answer("Again.")};
  ConversationPlan plan{config_with_user()};
  plan.lost_turn_pacing.pauses = {std::chrono::hours(1), std::chrono::hours(1)};
  std::vector<bool> heard;
  // The first callback is the host's stop and the second is told when a wait begins and ends. No
  // spawn hook is set in this plan, so the cut can come only from the first callback.
  plan.host_waits = {[] { return true; }, [&heard](bool waiting) { heard.push_back(waiting); }};
  auto outcome = run_conversation(std::move(plan), fakes.factories());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error,
            (EngineError{EngineError::Run{ProviderError::provider(
                "respond", "busy (the conversation was stopped during the 1 h wait after it)",
                ProviderFailureKind::RateLimit)}}));
  EXPECT_TRUE(solo->queries.empty());
  // The false at the end matters even though the wait was cut: a host that heard only the
  // beginning would go on believing that the conversation is waiting.
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

// An operator's redirect of a worker turn that then failed is told and kept all the same: before
// the loss reaches the supervisor, which reads it in the conversation, or before the turn's
// failure ends the conversation.
TEST(RunConversation, ARedirectIsToldWhenItsTurnThenFails) {
  // The lost turn returns an error and no AgentReply, so the operator's text can reach the loop
  // only through this record. Its candidate has status ok together with the failure word
  // server_overloaded, and the word is what the supervisor is told.
  TurnRecord redirected;
  redirected.side = TurnSide::worker;
  redirected.attribution.redirections = {"Write notes.md instead."};
  redirected.attribution.candidates = {
      CandidateAttribution{"claude", "claude@1", {}, {}, "ok", true, true, "server_overloaded"}};

  Fakes fakes;
  auto solo = fakes["solo"];
  solo->replies = {lost(ProviderFailureKind::Overloaded), reply_text("Wrote notes.md.")};
  solo->decisions = {continue_answer("Try the notes again."), done_answer("fine")};
  leave_record_on_first_turn(*solo, redirected);
  Recorder recorder;
  auto outcome =
      run_conversation(unpaced(config_with_user()), fakes.factories(), recorder.observer());
  ASSERT_TRUE(outcome) << fmt_engine_error(outcome.error().error);
  // The supervisor's answer to a lost turn shows up in no user event: the next worker turn starts
  // directly after the lost end. Its instruction is found in the transcript instead. Only the
  // decision on the successful reply has a start and an end of its own.
  EXPECT_EQ(recorder.shape(),
            (std::vector<std::string>{"started:assistant", "redirected:Write notes.md instead.",
                                      "completed:assistant:lost", "started:assistant",
                                      "message:assistant", "completed:assistant", "started:user",
                                      "completed:user"}));
  EXPECT_EQ(contents(outcome->transcript).at(1), "Write notes.md instead.");
  EXPECT_EQ(contents(outcome->transcript).at(2), "Try the notes again.");
  ASSERT_EQ(solo->queries.size(), 2u);
  EXPECT_EQ(solo->queries[0].lost, (LostTurn{"server_overloaded", "claude@1"}));
  // The first conversation is the one the worker got, the second the supervisor's. It ends with
  // the redirection because the lost turn added no reply after it.
  EXPECT_EQ(solo->conversations.at(1).back().content, "Write notes.md instead.");

  // The same record with a cause that no instruction heals. The operator's text must be told
  // before the lost end here too, since no later turn would bring it up, and the error itself
  // stays exactly the worker's.
  Fakes fatal;
  fatal["solo"]->replies = {lost(ProviderFailureKind::Auth, "not logged in")};
  leave_record_on_first_turn(*fatal["solo"], redirected);
  Recorder told;
  auto failed = run_conversation(unpaced(config_with_user()), fatal.factories(), told.observer());
  ASSERT_FALSE(failed);
  EXPECT_EQ(told.shape(),
            (std::vector<std::string>{"started:assistant", "redirected:Write notes.md instead.",
                                      "completed:assistant:lost"}));
  EXPECT_EQ(failed.error().error, (EngineError{EngineError::Run{ProviderError::provider(
                                      "respond", "not logged in", ProviderFailureKind::Auth)}}));
}

TEST(RunConversation, FailuresCarryWhatWasGatheredAndCloseTheInbox) {
  const ProviderError unclassified = ProviderError::provider("respond", "broke", std::nullopt);
  struct Case {
    const char* name;
    std::function<void(FakeScript&)> arrange;
    ProviderError error;
    // Set only where the worker's reply came before the failure. For the lost turns it stays null,
    // and the test then asks only that the transcript begins with the task.
    const char* answered = nullptr;  // the worker's answer the transcript ends with, if any
  };
  // The cases fail at different points: in the worker's turn, in the decision after it, and in the
  // judging at the end. An error without a kind is not treated as a lost turn that another
  // instruction could heal, so it ends the run directly.
  const std::vector<Case> cases = {
      {"a worker failure without a kind",
       [&](FakeScript& s) { s.replies = {std::unexpected(unclassified)}; }, unclassified},
      {"a lost turn the supervisor does not continue",
       [](FakeScript& s) {
         s.replies = {std::unexpected(
             ProviderError::provider("respond", "late", ProviderFailureKind::Timeout))};
         s.decisions = {SupervisorAnswer{{SupervisorDecision::NoInstruction{"?"}}, std::nullopt}};
       },
       ProviderError::provider("respond", "late", ProviderFailureKind::Timeout)},
      {"a worker failure of a provider that is not command-only",
       [](FakeScript& s) {
         // The same timeout that is handed on for a command-only provider ends the run here: no
         // decision is queued, and the worker's error comes back unchanged.
         s.command_only = false;
         s.replies = {std::unexpected(
             ProviderError::provider("respond", "late", ProviderFailureKind::Timeout))};
       },
       ProviderError::provider("respond", "late", ProviderFailureKind::Timeout)},
      {"a failed supervisor",
       [](FakeScript& s) {
         s.replies = {reply_text("Hm.")};
         s.processes = {ProcessRecord{"respond", "sh", std::nullopt, std::nullopt, 42, false}};
         s.decisions = {std::unexpected(
             ProviderError::provider("supervisor", "gone", ProviderFailureKind::Spawn))};
       },
       ProviderError::provider("supervisor", "gone", ProviderFailureKind::Spawn), "Hm."},
      {"a failed eval",
       [](FakeScript& s) {
         // The reply says it is done, so the loop goes straight to the eval. The failure then
         // happens after the work was finished, and the answer must still be in the transcript
         // that comes with the error.
         s.replies = {reply_text("Done.", true)};
         s.verdicts = {std::unexpected(ProviderError::invalid("no"))};
       },
       ProviderError::invalid("no"), "Done."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes fakes;
    c.arrange(*fakes["solo"]);
    NoteInbox inbox;
    ResolvedConfig config = config_with_user();
    config.evals = {BooleanEval{"tidy?"}};
    const std::string task = config.task;
    ConversationPlan plan = unpaced(config);
    plan.note_inbox = inbox;
    auto outcome = run_conversation(std::move(plan), fakes.factories());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().error, EngineError{EngineError::Run{c.error}});
    // The conversation so far goes with the failure: the task, then every answer taken.
    const auto& transcript = outcome.error().transcript;
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.front().content, task);
    if (c.answered != nullptr) {
      ASSERT_EQ(transcript.size(), 2u);
      EXPECT_EQ(transcript[1].content, c.answered);
    }
    // The supervisor case puts a process record in its script; the others have none. Comparing the
    // lists shows that processes started before the failure are handed over with it.
    EXPECT_EQ(outcome.error().processes, fakes["solo"]->processes);
    EXPECT_EQ(fmt_engine_error(outcome.error().error),
              "run failed: " + fmt_provider_error(c.error));
    // A failed run must close the inbox as well, or someone who submits a note afterwards would
    // wait for an answer from a conversation that has ended.
    EXPECT_TRUE(inbox.closed_reason());
  }
}

TEST(RunConversation, AProviderThatCannotBeBuiltAnswersWaitingNotesAsNeverRead) {
  Fakes fakes;
  NoteInbox inbox;
  std::optional<NoteReply> answer;
  // The note is accepted before the run and waits in the inbox. Its callback writes to a local,
  // which must still exist when the failed run answers it.
  ASSERT_TRUE(
      inbox.submit_note(Note{"hello"}, [&](NoteReply reply) { answer = std::move(reply); }));
  ResolvedConfig config = config_with_user();
  config.provider = ResolvedProvider{ResolvedProvider::Bridlewick{}};
  ProviderFactories factories = fakes.factories();
  // With an empty factory the run fails while the provider is being built, before any turn could
  // start. That is why the error is a config error, there is no timing, and the note's answer says
  // that no turn was opened.
  factories.bridlewick = nullptr;  // no factory for it here
  auto outcome = run_conversation(ConversationPlan{config, nullptr, inbox}, factories);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().timing, std::nullopt);
  EXPECT_EQ(fmt_engine_error(outcome.error().error),
            "config error: provider kind `bridlewick` is not available in this build");
  EXPECT_EQ(answer, NoteReply::not_delivered(encode_undelivered({Undelivered::NoConversation{
                        "the conversation's note inbox was dropped before any turn opened"}})));
}

TEST(RunConversation, APanelsJudgeDecisionsAreRecordedPerTurnAndReported) {
  Fakes fakes;
  ResolvedProvider::Split split;
  // Each side has a provider of its own, found under its own script name, so the worker's replies
  // and the decisions of the two judges cannot be mixed up.
  split.skill = fake("worker");
  split.judges = {ResolvedJudge{"a", fake("judge-a")}, ResolvedJudge{"b", fake("judge-b")}};
  ResolvedConfig config = config_with_user();
  config.provider = ResolvedProvider{std::move(split)};
  fakes["worker"]->replies = {reply_text("One."), reply_text("Two.")};
  // Judge a finds the work done both times, while judge b first wants more. The worker gets a
  // second turn, so one judge's completion is not enough, and both are asked again after it.
  fakes["judge-a"]->decisions = {done_answer("fine"), done_answer("still fine")};
  JudgeTurnState state;
  state.tool_events = {ToolEvent{"tool_call", "Read"}};
  fakes["judge-a"]->turn_state = state;
  fakes["judge-b"]->decisions = {continue_answer("Add docs.", "no docs"),
                                 done_answer("docs added")};
  Recorder recorder;
  auto outcome = run_conversation(ConversationPlan{config}, fakes.factories(), recorder.observer());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->completion_reason, "[a] still fine; [b] docs added");
  // Only the judge that wants more contributes to the instruction, under a heading with its label
  // and kind. The completion reason, in contrast, joins the reasons of both judges from the second
  // turn.
  EXPECT_EQ(contents(outcome->transcript)[2], "\n## Judge `b` (command)\n\nAdd docs.");
  ASSERT_EQ(outcome->judge_decisions.size(), 2u);
  EXPECT_EQ(outcome->judge_decisions[0].turn, 1u);
  EXPECT_EQ(outcome->judge_decisions[1].turn, 2u);
  EXPECT_EQ(outcome->judge_decisions[0].decisions[0].turn_state, state);
  EXPECT_EQ(fakes["judge-b"]->history_names.at(0), "s-user-b");
  const auto shape = recorder.shape();
  // The first three events belong to the worker's turn, so the six from index 3 are the panel's
  // first turn. A judge's tool event comes directly before its decision, and the joint instruction
  // is told once, after both decisions.
  EXPECT_EQ(std::vector<std::string>(shape.begin() + 3, shape.begin() + 9),
            (std::vector<std::string>{"started:user", "judge-tool:a", "decided:a:done",
                                      "decided:b:continue", "message:user", "completed:user"}));
  EXPECT_NE(
      json_of(*outcome).find(
          R"("judge_decisions":[{"turn":1,"decisions":[{"judge":"a","kind":"command","decision":"done","reason":"fine","events":[{"kind":"tool_call","name":"Read","index":0}]})"),
      std::string::npos);
}

TEST(ConversationTiming, SidesSumOnlyWhatEveryRecordReports) {
  TurnRecord a;
  a.side = TurnSide::worker;
  a.attribution.model_ms = 100;
  a.attribution.tool_ms = 5;
  a.attribution.session_id = "s1";
  a.attribution.started_at = "t0";
  a.attribution.usage = bridlewick::Usage{10, 1};
  // The copy keeps the session id and the start time. It then drops the tool time and the output
  // tokens and adds a time to first token, so each field tests one way in which two records can
  // differ.
  TurnRecord b = a;
  b.attribution.tool_ms.reset();
  b.attribution.time_to_first_token_ms = 7;
  b.attribution.usage = bridlewick::Usage{5};
  TurnRecord judge;
  judge.side = TurnSide::judge;
  judge.attribution.model_ms = 20;
  judge.attribution.session_id = "j1";
  judge.judge_label = "a";
  judge.attribution.candidates = {CandidateAttribution{"h", "h@1"}};
  const SideTiming worker = side_timing(std::vector{a, b});
  // Model time is 100 + 100 = 200 and input is 10 + 5 = 15. Tool time and output tokens are left
  // unset because b does not report them, as a partial sum would look complete. The 7 ms to the
  // first token stays although only b has it, and the shared session is listed once.
  EXPECT_EQ(worker, (SideTiming{200, std::nullopt, 7, bridlewick::Usage{15}, {"s1"}}));
  EXPECT_EQ(side_timing({}), SideTiming{});

  Fakes fakes;
  // The blank record between the two worker turns has neither a start time nor candidates, and
  // must not shift the numbering of b.
  fakes["solo"]->turns = {a, TurnRecord{}, judge, b};
  ConversationState state;
  state.provider = testing::make_fake_provider(fakes["solo"]);
  auto timing = conversation_timing(state);
  ASSERT_TRUE(timing);
  // The state is built by hand and no conversation has run, so no time has passed on its clock.
  EXPECT_EQ(timing->wall_ms, 0u);
  EXPECT_EQ(timing->orchestration_ms, 0u);
  ASSERT_EQ(timing->turns.size(), 2u);  // the judge record has no start time
  // The second worker record is turn 2, although two other records lie between it and the first.
  EXPECT_EQ(timing->turns[1].turn_index, 2u);
  // Only the judge's record has candidates, so it gives the single attribution entry. It is
  // numbered 1 because it was left after the first worker turn and before the second.
  ASSERT_EQ(timing->attribution.size(), 1u);
  EXPECT_EQ(timing->attribution[0].turn_index, 1u);
  EXPECT_EQ(timing->judge.model_ms, 20u);
  fakes["solo"]->turns.clear();
  // Without records there is no timing at all, which is different from a timing full of zeros.
  EXPECT_EQ(conversation_timing(state), std::nullopt);
}

TEST(ConversationEngine, HistoryNamesAndTheNumericScaleGuard) {
  // The label follows the role, so judges of one panel get separate histories within a session.
  // Without a label nothing is appended, not even a dash.
  EXPECT_EQ(role_history_name(HistoryScope{"s", "a"}, HistoryRole::user), "s-user-a");
  EXPECT_EQ(role_history_name(HistoryScope{"s"}, HistoryRole::assess), "s-assess");
  EXPECT_EQ(worker_history_name("vantorel"), "vantorel-skill");
  // A relaunch's worker session is its own; the first launch keeps the history name.
  EXPECT_EQ(worker_session_name("vantorel", 1), "vantorel-skill");
  EXPECT_EQ(worker_session_name("vantorel", 3), "vantorel-skill-3");
  // So is its supervisor's: a later launch never continues an earlier launch's decisions.
  EXPECT_EQ(supervisor_session_name("vantorel", 1), "vantorel-user");
  EXPECT_EQ(supervisor_session_name("vantorel", 2), "vantorel-user-2");
  Fakes fakes;
  ConversationState state;
  state.provider = testing::make_fake_provider(fakes["solo"]);
  // A scale from 10 to 2.5 is refused before the provider is asked, as the empty call list shows.
  // The error writes the bounds without trailing zeros, so 10 does not become 10.0.
  EXPECT_EQ(judge_numeric_eval_with_evidence(state, "c", 10, 2.5, {}),
            std::unexpected(
                ProviderError::invalid("numeric judge scale has min (10) greater than max (2.5)")));
  EXPECT_TRUE(fakes["solo"]->calls.empty());
}

}  // namespace
}  // namespace vantorel
