// The JSON-RPC dialogues step by step: the frames written for each answer, approvals, text
// collection, interrupts and the redirected turn.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "driver/domain/control/jsonrpc_dialogue.hpp"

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
  // No turn id yet: nothing to interrupt.
  EXPECT_EQ(jsonrpc_interrupt(d, std::nullopt), std::nullopt);
  drive_jsonrpc_dialogue(d, R"({"method":"turn/started","params":{"turn":{"id":"t1"}}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"he"}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"llo"}})");
  drive_jsonrpc_dialogue(
      d, R"({"method":"item/agentMessage/delta","params":{"itemId":"b","delta":"world"}})");
  auto cancel = jsonrpc_interrupt(d, std::string("now left"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ((*base::parse_json(*cancel))["params"], (Json{{"threadId", "th"}, {"turnId", "t1"}}));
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
      jsonrpc_interrupt(d, std::nullopt),
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s1\"}}\n");
  EXPECT_EQ(drive_jsonrpc_dialogue(d, R"({"id":3,"result":{}})").kind,
            DialogueStep::Kind::Finished);
  EXPECT_EQ(dialogue_text(d), "hi");
  EXPECT_EQ(jsonrpc_interrupt(d, std::nullopt), std::nullopt);
}

TEST(JsonRpcDialogue, ErrorsAndMissingSessionFinish) {
  auto d = dialogue(ControlMechanism::AcpCancel);
  jsonrpc_initialize(d);
  EXPECT_EQ(drive_jsonrpc_dialogue(d, R"({"id":1,"error":{"code":1}})").kind,
            DialogueStep::Kind::Finished);
  auto e = dialogue(ControlMechanism::AcpCancel);
  jsonrpc_initialize(e);
  drive_jsonrpc_dialogue(e, R"({"id":1,"result":{}})");
  EXPECT_EQ(drive_jsonrpc_dialogue(e, R"({"id":2,"result":{"sessionId":7}})").kind,
            DialogueStep::Kind::Finished);
  for (const char* ignored :
       {"", "not json", "[1]", R"({"id":-1,"result":{}})", R"({"id":99,"result":{}})"}) {
    auto f = dialogue(ControlMechanism::AcpCancel);
    jsonrpc_initialize(f);
    EXPECT_EQ(drive_jsonrpc_dialogue(f, ignored).kind, DialogueStep::Kind::Nothing) << ignored;
  }
}

}  // namespace
}  // namespace bridlewick
