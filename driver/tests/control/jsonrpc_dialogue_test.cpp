// The JSON-RPC dialogues step by step: the frames written for each answer, approvals, text
// collection, interrupts and the redirected turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/control/jsonrpc_dialogue.hpp"
#include "driver/domain/turn/usage.hpp"
#include "driver/testing/recordings.hpp"

namespace bridlewick {
namespace {

using base::Json;

JsonRpcDialogue dialogue(ControlMechanism mechanism) {
  JsonRpcDialogue d;
  d.prompt = "do it";
  d.working_directory = "/w";
  d.mechanism = mechanism;
  return d;
}

Json frame(const DialogueStep& step, std::size_t i = 0) {
  return *base::parse_json(step.frames.at(i));
}

TEST(JsonRpcDialogue, AppServerOpensThreadStartsTurnAndFinishes) {
  auto d = dialogue(ControlMechanism::CodexAppServer);
  EXPECT_EQ(jsonrpc_initialize(d),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"clientInfo\":{"
            "\"name\":"
            "\"bridlewick\",\"title\":\"bridlewick\",\"version\":\"0.26.0\"}}}\n");
  auto step = drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  ASSERT_EQ(step.frames.size(), 2u);
  EXPECT_EQ(frame(step, 0)["method"], "initialized");
  EXPECT_EQ(frame(step, 1)["method"], "thread/start");
  EXPECT_EQ(frame(step, 1)["id"], 2);
  step = drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
  EXPECT_EQ(step.frames.at(0),
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"turn/"
            "start\",\"params\":{\"threadId\":\"th\",\"cwd\":\"/w\","
            "\"input\":[{\"type\":\"text\",\"text\":\"do "
            "it\"}],\"approvalPolicy\":\"never\",\"sandboxPolicy\":{"
            "\"type\":\"readOnly\"}}}\n");
  drive_jsonrpc_dialogue(d, R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"he"}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"llo"}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"b","delta":"world"}})");
  auto cancel = jsonrpc_interrupt(d, std::string("now left"));
  ASSERT_EQ(cancel.kind, DialogueInterrupt::Kind::Frame);
  EXPECT_EQ((*base::parse_json(cancel.frame))["params"],
            (Json{{"threadId", "th"}, {"turnId", "t1"}}));
  step = drive_jsonrpc_dialogue(d, R"({"method":"turn/completed","params":{}})");
  ASSERT_EQ(step.kind, DialogueStep::Kind::Frames);
  EXPECT_EQ(frame(step)["params"]["input"][0]["text"], "now left");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"c","delta":"ok"}})");
  step = drive_jsonrpc_dialogue(d, R"({"method":"turn/completed","params":{}})");
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_EQ(dialogue_text(d), "hello\nworld\nok");
  EXPECT_EQ(drive_jsonrpc_dialogue(d, R"({"id":9,"method":"x"})").kind,
            DialogueStep::Kind::Nothing);
}

// What the codex app server prints for one turn (its recorded lines, cut to the members read):
// no `jsonrpc` member, the answer only in `item/completed`, usage only in token usage updates.
const char* const kRecordedAppServerTurn[] = {
    R"({"id":1,"result":{"userAgent":"rec8_client/0.169.0","platformOs":"linux"}})",
    R"({"method":"configWarning","params":{"summary":"Codex could not find bubblewrap on PATH."}})",
    R"({"id":2,"result":{"thread":{"id":"01a27eb0-95ba-7911-94bf-951df04b5307"},"model":"gpt-6.1-sol"}})",
    R"({"id":3,"result":{"turn":{"id":"01a27eb0-978d","items":[],"status":"inProgress","error":null}}})",
    R"({"method":"turn/started","params":{"threadId":"01a27eb0-95ba-7911-94bf-951df04b5307","turn":{"id":"01a27eb0-978d","status":"inProgress"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"u1","content":[{"type":"text","text":"Run echo hello"}]}}})",
    R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_scripted_1","command":"/bin/bash -lc 'echo hello'","status":"completed","aggregatedOutput":"hello
","exitCode":0}}})",
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"totalTokens":1240,"inputTokens":1200,"cachedInputTokens":1024,"cacheWriteInputTokens":0,"outputTokens":40,"reasoningOutputTokens":16},"last":{"totalTokens":1240,"inputTokens":1200,"cachedInputTokens":1024,"cacheWriteInputTokens":0,"outputTokens":40,"reasoningOutputTokens":16}}}})",
    R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"msg_scripted_2","text":"The command printed hello."}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"msg_scripted_2","text":"The command printed hello."}}})",
    R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"total":{"totalTokens":2552,"inputTokens":2500,"cachedInputTokens":2224,"cacheWriteInputTokens":0,"outputTokens":52,"reasoningOutputTokens":16},"last":{"totalTokens":1312,"inputTokens":1300,"cachedInputTokens":1200,"cacheWriteInputTokens":0,"outputTokens":12,"reasoningOutputTokens":0}}}})",
    R"({"method":"turn/completed","params":{"turn":{"id":"01a27eb0-978d","items":[{"type":"agentMessage","id":"msg_scripted_2","text":"The command printed hello."}],"status":"completed","error":null}}})",
};

TEST(JsonRpcDialogue, AppServerAnswerUsageAndEndingAsTheRealCodexPrintsThem) {
  auto d = dialogue(ControlMechanism::CodexAppServer);
  jsonrpc_initialize(d);
  DialogueStep step;
  for (const char* line : kRecordedAppServerTurn) step = drive_jsonrpc_dialogue(d, line);
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_EQ(dialogue_text(d), "The command printed hello.");
  EXPECT_EQ(d.session_id, "01a27eb0-95ba-7911-94bf-951df04b5307");
  EXPECT_EQ(d.reported_model, "gpt-6.1-sol");
  // The requests' own tokens summed; the thread's running total is never the turn's.
  EXPECT_EQ(d.usage, (Usage{2500, 52, 2224, 0, std::nullopt}));
  EXPECT_EQ(d.turn_status, "completed");
  EXPECT_EQ(d.failure, std::nullopt);
}

// Usage updates count only for the turns the dialogue started, whenever their ids become known:
// the update the server replays for the thread's earlier turn on `thread/resume` is not this
// dialogue's, and a negative or fractional count is no count.
TEST(JsonRpcDialogue, AppServerUsageCountsOnlyForItsOwnTurns) {
  // The thread's total after each update (the earlier turn's leaves it at 700 in).
  auto update = [](std::string_view turn, std::string_view last, int total_in = 900) {
    std::string line = R"({"method":"thread/tokenUsage/updated","params":{)";
    if (!turn.empty()) line += R"("turnId":")" + std::string(turn) + R"(",)";
    return line + R"("tokenUsage":{"total":{"inputTokens":)" + std::to_string(total_in) +
           R"(,"outputTokens":90},"last":)" + std::string(last) + "}}}";
  };
  const struct {
    const char* name;
    std::vector<std::string> lines;  // after the thread's answer
    std::optional<Usage> usage;
  } cases[] = {
      {"the earlier turn's update replayed on resume",
       {update("t0", R"({"inputTokens":100,"outputTokens":10})", 700),
        R"({"id":3,"result":{"turn":{"id":"t1"}}})",
        update("t1", R"({"inputTokens":200,"outputTokens":20})")},
       Usage{200, 20, std::nullopt, std::nullopt, std::nullopt}},
      {"an own update before the turn's id was known",
       {update("t1", R"({"inputTokens":200,"outputTokens":20})"),
        R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})",
        R"({"id":3,"result":{"turn":{"id":"t1"}}})"},
       Usage{200, 20, std::nullopt, std::nullopt, std::nullopt}},
      {"an update naming no turn",
       {R"({"id":3,"result":{"turn":{"id":"t1"}}})",
        update("", R"({"inputTokens":5,"outputTokens":1})")},
       Usage{5, 1, std::nullopt, std::nullopt, std::nullopt}},
      {"counts that cannot be counts",
       {R"({"id":3,"result":{"turn":{"id":"t1"}}})",
        update("t1", R"({"inputTokens":-7,"outputTokens":2.5,"cachedInputTokens":3})")},
       Usage{std::nullopt, std::nullopt, 3, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dialogue(ControlMechanism::CodexAppServer);
    d.resume_thread = "th";
    jsonrpc_initialize(d);
    drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
    drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
    for (const std::string& line : c.lines) drive_jsonrpc_dialogue(d, line);
    EXPECT_EQ(d.usage, c.usage);
    // The thread's total is the thread's whichever turn an update is for.
    EXPECT_EQ(d.thread_total, (Usage{900, 90, std::nullopt, std::nullopt, std::nullopt}));
  }
}

// A message streamed in deltas and then reported whole is one message; each turn's messages
// stand on lines of their own; a failed turn says why.
TEST(JsonRpcDialogue, AppServerMessagesAcrossItemsTurnsAndFailures) {
  auto d = dialogue(ControlMechanism::CodexAppServer);
  jsonrpc_initialize(d);
  drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
  drive_jsonrpc_dialogue(d, R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  for (
      const char* line : {
          R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"I'll "}})",
          R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"look."}})",
          R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"a","text":"I'll look."}}})",
          R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"b","text":"Found it."}}})",
      }) {
    drive_jsonrpc_dialogue(d, line);
  }
  EXPECT_EQ(dialogue_text(d), "I'll look.\nFound it.");
  ASSERT_EQ(jsonrpc_interrupt(d, std::string("and then?")).kind, DialogueInterrupt::Kind::Frame);
  auto step = drive_jsonrpc_dialogue(
      d, R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted"}}})");
  ASSERT_EQ(step.kind, DialogueStep::Kind::Frames);
  EXPECT_EQ(d.turn_status, std::nullopt);  // the redirected turn is the dialogue's last
  drive_jsonrpc_dialogue(
      d,
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"a","text":"Then done."}}})");
  step = drive_jsonrpc_dialogue(
      d,
      R"({"method":"turn/completed","params":{"turn":{"id":"t2","status":"failed","error":{"message":" stream disconnected "}}}})");
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_EQ(dialogue_text(d), "I'll look.\nFound it.\nThen done.");
  EXPECT_EQ(d.turn_status, "failed");
  EXPECT_EQ(d.failure, "reported that its turn failed: stream disconnected");
  EXPECT_EQ(d.usage, std::nullopt);
}

TEST(JsonRpcDialogue, AppServerResumeModelMismatchAndApprovals) {
  auto d = dialogue(ControlMechanism::CodexAppServer);
  d.resume_thread = "old";
  d.model = "m1";
  d.permission_mode = PermissionMode::Auto;
  jsonrpc_initialize(d);
  auto step = drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  const Json resume = frame(step, 1);
  EXPECT_EQ(resume["method"], "thread/resume");
  EXPECT_EQ(resume["params"].items().begin().key(), "cwd");
  EXPECT_EQ(std::prev(resume["params"].end()).key(), "threadId");
  auto approval =
      drive_jsonrpc_dialogue(d, R"({"id":"req-7","method":"execCommandApproval","params":{}})");
  EXPECT_EQ(approval.frames.at(0),
            "{\"jsonrpc\":\"2.0\",\"id\":\"req-7\",\"result\":{\"decision\":\"approved\"}}\n");
  step = drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"old"},"model":"m2"}})");
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_EQ(d.model_mismatch, std::make_pair(std::string("m1"), std::string("m2")));
}

TEST(JsonRpcDialogue, AcpSessionPromptPermissionsAndCancel) {
  auto d = dialogue(ControlMechanism::AcpCancel);
  EXPECT_EQ(
      jsonrpc_initialize(d),
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1,"
      "\"clientCapabilities\":{\"fs\":{\"readTextFile\":false,\"writeTextFile\":false}}}}\n");
  auto step = drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  EXPECT_EQ(step.frames.at(0),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"session/new\",\"params\":{\"cwd\":\"/"
            "w\",\"mcpServers\":[]}}\n");
  step = drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"sessionId":"s1"}})");
  EXPECT_EQ(frame(step)["method"], "session/prompt");
  EXPECT_EQ(frame(step)["id"], 3);
  const char* permission =
      R"({"id":5,"method":"session/request_permission","params":{"options":[{"optionId":"r","kind":"reject_once"},{"optionId":"a","kind":"allow_always"}]}})";
  EXPECT_EQ(frame(drive_jsonrpc_dialogue(d, permission))["result"],
            (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "a"}}}}));
  d.deny_approvals = true;
  EXPECT_EQ(frame(drive_jsonrpc_dialogue(d, permission))["result"],
            (Json{{"outcome", {{"outcome", "cancelled"}}}}));
  EXPECT_EQ(choose_permission_option(Json::parse(R"([{"optionId":"r","kind":"reject_always"}])")),
            std::nullopt);
  drive_jsonrpc_dialogue(
      d,
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" hi "}}}})");
  EXPECT_EQ(
      jsonrpc_interrupt(d, std::nullopt).frame,
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s1\"}}\n");
  EXPECT_EQ(drive_jsonrpc_dialogue(d, R"({"id":3,"result":{"stopReason":"cancelled"}})").kind,
            DialogueStep::Kind::Finished);
  EXPECT_EQ(dialogue_text(d), "hi");
  EXPECT_EQ(d.turn_status, "interrupted");
  EXPECT_TRUE(d.stopped);
  EXPECT_EQ(jsonrpc_interrupt(d, std::nullopt).kind, DialogueInterrupt::Kind::NoTurn);
}

// copilot sends its own notices as message text, each one whole chunk: retries ("Info: ...
// Retrying...") and, when it gives up, the service's error in one of its two forms. A notice is
// never the answer; the error notice with nothing said after it ends the turn failed, in its
// words whole and for the cause its status names. Every other chunk is the agent's, whole,
// whatever it begins with: an answer that opens "Error: 401 ..." or "Info: " is an answer.
TEST(JsonRpcDialogue, AcpToolNoticesAreReadInTheirOwnForm) {
  const std::string info = "Info: Request failed due to a transient API error. Retrying...";
  const std::string auth = "Error: Authentication failed (HTTP 401).\n  Check your key.";
  const std::string gave_up =
      "Error: Failed to get response from the AI model; retried 5 times (total retry wait time: "
      "13.48 seconds) (Request-ID req_401) Last error: 500 Internal server error";
  const std::string quoted =
      "Error: 401 Unauthorized is what the endpoint returns when the key "
      "is wrong; set COPILOT_PROVIDER_API_KEY.";
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    const char* stop_reason;
    std::optional<std::string> text;
    std::optional<std::string> status;
    std::optional<std::string> failure;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"retries then the error",
       {info, info, auth},
       "end_turn",
       std::nullopt,
       "failed",
       "reported that its turn failed: Authentication failed (HTTP 401).\n  Check your key.",
       FailureKind::Auth},
      {"a retry then the answer",
       {info, "Hello", " there"},
       "end_turn",
       "Hello there",
       "completed",
       std::nullopt,
       std::nullopt},
      {"an answer that quotes an error",
       {"The log says:", " Error: x"},
       "end_turn",
       "The log says: Error: x",
       "completed",
       std::nullopt,
       std::nullopt},
      {"an answer in one chunk that opens as an error notice would",
       {quoted},
       "end_turn",
       quoted,
       "completed",
       std::nullopt,
       std::nullopt},
      {"an answer whose first chunk opens with Info",
       {"Info: the build passed.", "\nAll 12 tests ran."},
       "end_turn",
       "Info: the build passed.\nAll 12 tests ran.",
       "completed",
       std::nullopt,
       std::nullopt},
      {"words, then the error it gave up with: a failed turn that keeps its words",
       {"I'll run the command.", info, gave_up},
       "end_turn",
       "I'll run the command.",
       "failed",
       "reported that its turn failed: " + gave_up.substr(7),
       std::nullopt},
      {"the error, then the agent's words: an answer",
       {gave_up, "Done after all."},
       "end_turn",
       "Done after all.",
       "completed",
       std::nullopt,
       std::nullopt},
      {"a retry between two parts of the answer",
       {"Part one.", info, " Part two."},
       "end_turn",
       "Part one. Part two.",
       "completed",
       std::nullopt,
       std::nullopt},
      {"an error notice, then interrupted",
       {auth},
       "cancelled",
       std::nullopt,
       "interrupted",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dialogue(ControlMechanism::AcpCancel);
    jsonrpc_initialize(d);
    drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
    drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"sessionId":"s1"}})");
    for (const std::string& chunk : c.chunks) {
      Json update{{"method", "session/update"},
                  {"params",
                   {{"sessionId", "s1"},
                    {"update",
                     {{"sessionUpdate", "agent_message_chunk"},
                      {"content", {{"type", "text"}, {"text", chunk}}}}}}}};
      drive_jsonrpc_dialogue(d, update.dump());
    }
    const Json ended{{"id", 3}, {"result", {{"stopReason", c.stop_reason}}}};
    EXPECT_EQ(drive_jsonrpc_dialogue(d, ended.dump()).kind, DialogueStep::Kind::Finished);
    EXPECT_EQ(dialogue_text(d), c.text);
    EXPECT_EQ(d.turn_status, c.status);
    EXPECT_EQ(d.failure, c.failure);
    EXPECT_EQ(d.failure_kind, c.kind);
  }
}

// The real copilot's ACP dialogues replayed line by line, as the live turn feeds them: the answer
// is the agent's words alone, a turn copilot gave up on failed in its words for the cause its
// status names, and what the dialogue was billed is the usage copilot gave in its last answer
// to a prompt (everything its process served the session, so both prompts of a redirected turn:
// the backend billed 12/7 a request), none where it gave none.
TEST(JsonRpcDialogue, RecordedCopilotDialoguesSayWhatTheyCostAndHowTheyEnded) {
  const struct {
    const char* recording;
    std::optional<std::string> redirection;  // given while the first prompt runs
    std::optional<std::string> text;
    const char* status;
    std::optional<FailureKind> kind;
    std::optional<std::string> failure_opens;
    std::optional<Usage> usage;
  } cases[] = {
      {"copilot/acp-text.jsonl", std::nullopt, "hi", "completed", std::nullopt, std::nullopt,
       Usage{12, 7, 0, 0, {}}},
      {"copilot/acp-two-prompts.jsonl", "Again",
       "The command printed: hello\nThe command printed: hello", "completed", std::nullopt,
       std::nullopt, Usage{48, 28, 0, 0, {}}},
      {"copilot/acp-tool-then-500.jsonl", std::nullopt, std::nullopt, "failed", std::nullopt,
       "reported that its turn failed: Failed to get response from the AI model; retried 5 times",
       Usage{12, 7, 0, 0, {}}},
      {"copilot/acp-500.jsonl", std::nullopt, std::nullopt, "failed", std::nullopt,
       "reported that its turn failed: Failed to get response from the AI model", std::nullopt},
      {"copilot/acp-429.jsonl", std::nullopt, std::nullopt, "failed", FailureKind::RateLimit,
       "reported that its turn failed: Failed to get response from the AI model", std::nullopt},
      {"copilot/acp-529.jsonl", std::nullopt, std::nullopt, "failed", FailureKind::ServerOverloaded,
       "reported that its turn failed: Failed to get response from the AI model", std::nullopt},
      {"copilot/acp-401.jsonl", std::nullopt, std::nullopt, "failed", FailureKind::Auth,
       "reported that its turn failed: Authentication failed with provider at "
       "http://127.0.0.1:45863 (HTTP 401).\n  Check your COPILOT_PROVIDER_API_KEY",
       std::nullopt},
      {"copilot/acp-interrupted.jsonl", std::nullopt, std::nullopt, "interrupted", std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    auto d = dialogue(ControlMechanism::AcpCancel);
    jsonrpc_initialize(d);
    std::vector<std::string> lines;
    std::istringstream recorded(testing::read_recording(c.recording));
    for (std::string line; std::getline(recorded, line);) lines.push_back(line);
    // A recording kept from its prompt on is opened as the others were.
    if (lines.front().find(R"("id":1,)") == std::string::npos) {
      drive_jsonrpc_dialogue(d, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})");
      const Json first = *base::parse_json(lines.front());
      drive_jsonrpc_dialogue(d, Json{{"jsonrpc", "2.0"},
                                     {"id", 2},
                                     {"result", {{"sessionId", first["params"]["sessionId"]}}}}
                                    .dump());
    }
    bool finished = false;
    for (const std::string& line : lines) {
      finished |= drive_jsonrpc_dialogue(d, line).kind == DialogueStep::Kind::Finished;
      if (c.redirection && d.phase == DialoguePhase::InTurn && !d.pending_redirection &&
          d.pending_turn_request == 3) {
        ASSERT_EQ(jsonrpc_interrupt(d, *c.redirection).kind, DialogueInterrupt::Kind::Frame);
      }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(dialogue_text(d), c.text);
    EXPECT_EQ(d.turn_status, c.status);
    EXPECT_EQ(d.failure_kind, c.kind);
    if (c.failure_opens) {
      ASSERT_TRUE(d.failure);
      EXPECT_TRUE(d.failure->starts_with(*c.failure_opens)) << *d.failure;
    } else {
      EXPECT_EQ(d.failure, std::nullopt);
    }
    EXPECT_EQ(d.usage, c.usage);
    EXPECT_EQ(d.thread_total, c.usage);
  }
}

// Our stop (an interrupt without input) is taken at every step of a dialogue: before its prompt
// went out it is held, and the prompt never goes out; an app server's turn whose id is not known
// yet gets its "turn/interrupt" as soon as the id is; a turn in flight gets its cancel at once.
// Whatever the harness then says of its end (interrupted, or completed as the stop came), the
// dialogue is stopped, with the words it streamed before the stop. Before, a stop before the
// turn's id was refused (the turn then ran whole) and a stop with text ended as an answer.
TEST(JsonRpcDialogue, AStopIsTakenAtEveryStepOfTheDialogue) {
  using K = DialogueInterrupt::Kind;
  const char* const init = R"({"id":1,"result":{}})";
  const char* const thread = R"({"id":2,"result":{"thread":{"id":"th"}}})";
  const char* const session = R"({"id":2,"result":{"sessionId":"s1"}})";
  const char* const started = R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})";
  const char* const words =
      R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"First words"}})";
  const char* const chunk =
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"First words"}}}})";
  const struct {
    const char* name;
    ControlMechanism mechanism;
    std::vector<const char*> before;  // what the harness said before the stop
    K taken;
    bool waits_for_id;                  // the app server's interrupt waits for the turn's id
    std::vector<const char*> after;     // what the harness says after it
    std::optional<std::string> cancel;  // the method the stop went out as, after the stop
    bool prompted;
    std::optional<std::string> text;
  } cases[] = {
      {"codex before its handshake",
       ControlMechanism::CodexAppServer,
       {},
       K::Held,
       false,
       {init},
       std::nullopt,
       false,
       std::nullopt},
      {"codex before its thread",
       ControlMechanism::CodexAppServer,
       {init},
       K::Held,
       false,
       {thread},
       std::nullopt,
       false,
       std::nullopt},
      {"codex before its turn's id",
       ControlMechanism::CodexAppServer,
       {init, thread},
       K::Held,
       true,
       {started, R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})"},
       "turn/interrupt",
       true,
       std::nullopt},
      {"codex in its answer",
       ControlMechanism::CodexAppServer,
       {init, thread, started, words},
       K::Frame,
       false,
       {R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})"},
       "turn/interrupt",
       true,
       "First words"},
      {"codex completing as the stop came",
       ControlMechanism::CodexAppServer,
       {init, thread, started, words},
       K::Frame,
       false,
       {R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})"},
       "turn/interrupt",
       true,
       "First words"},
      {"copilot before its handshake",
       ControlMechanism::AcpCancel,
       {},
       K::Held,
       false,
       {init},
       std::nullopt,
       false,
       std::nullopt},
      {"copilot before its session",
       ControlMechanism::AcpCancel,
       {init},
       K::Held,
       false,
       {session},
       std::nullopt,
       false,
       std::nullopt},
      {"copilot in its answer",
       ControlMechanism::AcpCancel,
       {init, session, chunk},
       K::Frame,
       false,
       {R"({"id":3,"result":{"stopReason":"cancelled"}})"},
       "session/cancel",
       true,
       "First words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dialogue(c.mechanism);
    std::vector<std::string> methods;  // of every frame the dialogue wrote
    auto note = [&](const DialogueStep& step) {
      for (const std::string& line : step.frames)
        methods.push_back(base::parse_json(line)->value("method", ""));
    };
    methods.push_back("initialize");
    jsonrpc_initialize(d);
    for (const char* line : c.before) note(drive_jsonrpc_dialogue(d, line));
    const DialogueInterrupt stop = jsonrpc_interrupt(d, std::nullopt);
    ASSERT_EQ(stop.kind, c.taken);
    if (stop.kind == K::Frame) methods.push_back(base::parse_json(stop.frame)->value("method", ""));
    EXPECT_EQ(d.interrupt_held, c.waits_for_id);
    DialogueStep last;
    for (const char* line : c.after) {
      last = drive_jsonrpc_dialogue(d, line);
      note(last);
    }
    EXPECT_EQ(last.kind, DialogueStep::Kind::Finished);
    EXPECT_FALSE(d.interrupt_held);
    EXPECT_TRUE(d.stopped);
    EXPECT_EQ(d.prompted, c.prompted);
    const std::string prompt =
        c.mechanism == ControlMechanism::AcpCancel ? "session/prompt" : "turn/start";
    EXPECT_EQ(std::ranges::count(methods, prompt), c.prompted ? 1 : 0);
    EXPECT_EQ(std::ranges::count(methods, std::string("thread/start")) +
                  std::ranges::count(methods, std::string("session/new")),
              c.before.empty() ? 0 : 1);
    if (c.cancel) {
      EXPECT_EQ(methods.back(), *c.cancel);
    }
    EXPECT_EQ(dialogue_text(d), c.text);
  }
}

// codex answers `turn/start` with the turn's id before it has begun that turn, and refuses an
// interrupt that reaches it then ("no active turn to interrupt", as codex 0.169.0 did to a stop
// taken as its prompt went out): the stop is asked again once the turn has begun, or at once when
// it has by the refusal, and a refusal of an interrupt nothing asks for any more is left as it
// is. Before, the refused stop was never asked again: the turn ran on for the tool's grace, until
// the driver ended the tool.
TEST(JsonRpcDialogue, AnInterruptRefusedBeforeItsTurnBeganIsAskedAgain) {
  const char* const refused =
      R"({"id":4,"error":{"code":-32600,"message":"no active turn to interrupt"}})";
  const char* const started = R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})";
  const struct {
    const char* name;
    std::vector<const char*> before_refusal;  // after the turn's id came with the stop held
    std::vector<const char*> after_refusal;
    int interrupts;  // turn/interrupt frames written in all
  } cases[] = {
      {"refused before the turn began", {}, {started}, 2},
      {"refused once the turn had begun", {started}, {}, 2},
      {"refused three times", {started}, {R"({"id":5,"error":{"message":"no"}})",
                                          R"({"id":6,"error":{"message":"no"}})"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dialogue(ControlMechanism::CodexAppServer);
    int interrupts = 0;
    auto note = [&](const DialogueStep& step) {
      for (const std::string& line : step.frames) {
        if (base::parse_json(line)->value("method", "") == "turn/interrupt") ++interrupts;
      }
    };
    jsonrpc_initialize(d);
    drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
    drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
    ASSERT_EQ(jsonrpc_interrupt(d, std::nullopt).kind, DialogueInterrupt::Kind::Held);
    note(drive_jsonrpc_dialogue(d, R"({"id":3,"result":{"turn":{"id":"t1"}}})"));
    ASSERT_EQ(interrupts, 1);
    for (const char* line : c.before_refusal) note(drive_jsonrpc_dialogue(d, line));
    note(drive_jsonrpc_dialogue(d, refused));
    for (const char* line : c.after_refusal) note(drive_jsonrpc_dialogue(d, line));
    EXPECT_EQ(interrupts, c.interrupts);
    EXPECT_FALSE(d.interrupt_held);
    const DialogueStep last = drive_jsonrpc_dialogue(
        d, R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"interrupted"}}})");
    EXPECT_EQ(last.kind, DialogueStep::Kind::Finished);
    EXPECT_TRUE(d.stopped);
  }
  // A refusal that comes after the turn has ended asks nothing.
  auto d = dialogue(ControlMechanism::CodexAppServer);
  jsonrpc_initialize(d);
  drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
  drive_jsonrpc_dialogue(d, R"({"id":3,"result":{"turn":{"id":"t1"}}})");
  drive_jsonrpc_dialogue(d, started);
  ASSERT_EQ(jsonrpc_interrupt(d, std::nullopt).kind, DialogueInterrupt::Kind::Frame);
  drive_jsonrpc_dialogue(
      d, R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"completed"}}})");
  EXPECT_EQ(drive_jsonrpc_dialogue(d, refused).kind, DialogueStep::Kind::Nothing);
}

// Interrupts in a row: a redirection before the prompt is refused as the turn is starting; one
// before an app server's turn has an id is held and carried out with the id; a stop drops the
// redirection not yet carried out (the turn then ends, and no redirected turn is started), and a
// redirection after a stop is what the turn follows.
TEST(JsonRpcDialogue, InterruptsInARowEndTheTurnByTheLastOfThem) {
  using K = DialogueInterrupt::Kind;
  auto d = dialogue(ControlMechanism::CodexAppServer);
  jsonrpc_initialize(d);
  EXPECT_EQ(jsonrpc_interrupt(d, std::string("go left")).kind, K::Starting);
  EXPECT_FALSE(d.stopped);
  drive_jsonrpc_dialogue(d, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(d, R"({"id":2,"result":{"thread":{"id":"th"}}})");
  EXPECT_EQ(jsonrpc_interrupt(d, std::string("go left")).kind, K::Held);
  auto step = drive_jsonrpc_dialogue(d, R"({"id":3,"result":{"turn":{"id":"t1"}}})");
  ASSERT_EQ(step.frames.size(), 1u);
  EXPECT_EQ(frame(step)["method"], "turn/interrupt");
  EXPECT_EQ(frame(step)["params"]["turnId"], "t1");
  // Told once: the same id again sends nothing.
  EXPECT_EQ(
      drive_jsonrpc_dialogue(d, R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})").kind,
      DialogueStep::Kind::Nothing);
  const DialogueInterrupt stop = jsonrpc_interrupt(d, std::nullopt);
  EXPECT_EQ(stop.kind, K::Frame);
  EXPECT_TRUE(stop.replaced_redirection);
  EXPECT_EQ(jsonrpc_interrupt(d, std::string("then right")).kind, K::Frame);
  EXPECT_FALSE(d.stopped);
  step = drive_jsonrpc_dialogue(
      d, R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})");
  ASSERT_EQ(step.kind, DialogueStep::Kind::Frames);
  EXPECT_EQ(frame(step)["params"]["input"][0]["text"], "then right");
  const DialogueInterrupt last = jsonrpc_interrupt(d, std::nullopt);
  EXPECT_EQ(last.kind, K::Held);  // the redirected turn has no id yet
  EXPECT_FALSE(last.replaced_redirection);
  EXPECT_EQ(
      frame(drive_jsonrpc_dialogue(
          d, R"({"method":"turn/started","params":{"turn":{"id":"t2"}}})"))["params"]["turnId"],
      "t2");
  step = drive_jsonrpc_dialogue(
      d, R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})");
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_TRUE(d.stopped);
}

// codex repeats the thread's last usage update when a turn ends with nothing billed, naming the
// new turn but with the earlier turn's `last` and an unmoved thread total, as the real tool did
// for a resumed thread's turn whose stream closed unfinished: that turn billed nothing. Before, it
// reported the earlier turn's 1300/12. Each part of a redirected turn adds up, and a repeat
// within a dialogue counts once.
TEST(JsonRpcDialogue, AnUpdateThatRepeatsTheThreadsTotalBillsNothing) {
  auto d = dialogue(ControlMechanism::CodexAppServer);
  d.resume_thread = "01a28777-9338-79f0-8391-bda1aeecc9b9";
  jsonrpc_initialize(d);
  std::istringstream recorded(
      testing::read_recording("codex/app-server-resumed-turn-stream-closed.jsonl"));
  DialogueStep step;
  for (std::string line; std::getline(recorded, line);) {
    step = drive_jsonrpc_dialogue(d, line);
  }
  EXPECT_EQ(step.kind, DialogueStep::Kind::Finished);
  EXPECT_EQ(d.turn_status, "failed");
  EXPECT_EQ(d.usage, std::nullopt);
  EXPECT_EQ(d.thread_total, (Usage{1300, 12, 1200, 0, std::nullopt}));

  auto update = [](const char* turn, int total_in, int last_in) {
    return fmt::format(
        R"({{"method":"thread/tokenUsage/updated","params":{{"turnId":"{}","tokenUsage":{{"total":{{"inputTokens":{},"outputTokens":{}}},"last":{{"inputTokens":{},"outputTokens":{}}}}}}}}})",
        turn, total_in, total_in / 10, last_in, last_in / 10);
  };
  auto e = dialogue(ControlMechanism::CodexAppServer);
  jsonrpc_initialize(e);
  drive_jsonrpc_dialogue(e, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(e, R"({"id":2,"result":{"thread":{"id":"th"}}})");
  drive_jsonrpc_dialogue(e, R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  drive_jsonrpc_dialogue(e, update("t1", 100, 100));
  ASSERT_EQ(jsonrpc_interrupt(e, std::string("more")).kind, DialogueInterrupt::Kind::Frame);
  drive_jsonrpc_dialogue(e, update("t1", 100, 100));  // repeated as the part ended
  drive_jsonrpc_dialogue(
      e, R"({"method":"turn/completed","params":{"turn":{"status":"interrupted"}}})");
  drive_jsonrpc_dialogue(e, R"({"method":"turn/started","params":{"turn":{"id":"t2"}}})");
  drive_jsonrpc_dialogue(e, update("t2", 300, 200));
  drive_jsonrpc_dialogue(e,
                         R"({"method":"turn/completed","params":{"turn":{"status":"completed"}}})");
  EXPECT_EQ(e.usage, (Usage{300, 30, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(JsonRpcDialogue, ErrorsAndMissingSessionFinish) {
  auto d = dialogue(ControlMechanism::AcpCancel);
  jsonrpc_initialize(d);
  EXPECT_EQ(drive_jsonrpc_dialogue(d, R"({"id":1,"error":{"code":1}})").kind,
            DialogueStep::Kind::Finished);
  EXPECT_EQ(d.failure, "refused `initialize` and said nothing more");
  auto e = dialogue(ControlMechanism::AcpCancel);
  jsonrpc_initialize(e);
  drive_jsonrpc_dialogue(e, R"({"id":1,"result":{}})");
  EXPECT_EQ(drive_jsonrpc_dialogue(e, R"({"id":2,"result":{"sessionId":7}})").kind,
            DialogueStep::Kind::Finished);
  EXPECT_EQ(e.failure, "opened no session, so no turn ran");
  auto g = dialogue(ControlMechanism::CodexAppServer);
  g.resume_thread = "gone";
  jsonrpc_initialize(g);
  drive_jsonrpc_dialogue(g, R"({"id":1,"result":{}})");
  drive_jsonrpc_dialogue(g, R"({"id":2,"error":{"code":-32600,"message":" no rollout found "}})");
  EXPECT_EQ(g.failure, "refused `thread/resume`: no rollout found");
  EXPECT_EQ(g.phase, DialoguePhase::Finished);
  for (const char* ignored :
       {"", "not json", "[1]", R"({"id":-1,"result":{}})", R"({"id":99,"result":{}})"}) {
    auto f = dialogue(ControlMechanism::AcpCancel);
    jsonrpc_initialize(f);
    EXPECT_EQ(drive_jsonrpc_dialogue(f, ignored).kind, DialogueStep::Kind::Nothing) << ignored;
  }
}

}  // namespace
}  // namespace bridlewick
