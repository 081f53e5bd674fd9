// The bridge against the built `bridlewick` executable and its stand-in harnesses: plain,
// streamed, fallback, batch, session and controlled runs, every report and stream read by the
// bridge's own readers, and the executable's refusals leading to the bridge's fallbacks.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/testing/mock_harness_bin.hpp"
#include "judge/bridge/agent_turn.hpp"
#include "judge/bridge/judge_turn.hpp"
#include "judge/bridge/turn_run.hpp"
#include "judge/provider/provider_tree.hpp"
#include "judge/testing/env_hook.hpp"

namespace vantorel {
namespace {

using base::Json;
namespace fs = std::filesystem;

class RoundTrip : public ::testing::Test {
 protected:
  RoundTrip() { fs::create_directories(home_.path() / "work"); }

  // A provider of the built executable whose children select `harnesses` in `mode`.
  BridlewickProvider provider(const std::string& harnesses, std::vector<std::string> mock,
                              const std::string& mode = "parallel") {
    auto env = bin_.child_env();
    env.emplace_back("HOME", home_.path().string());
    env.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
    env.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env.emplace_back("BRIDLEWICK_HARNESSES", harnesses);
    env.emplace_back("BRIDLEWICK_RUN_MODE", mode);
    BridlewickProvider p;
    p.executable = bridlewick::testing::bridlewick_executable().string();
    p.mock_harness = std::move(mock);
    p.spawn.hook = std::make_shared<testing::EnvHook>(std::move(env));
    p.state.warn = [this](const std::string& line) { warnings_.push_back(line); };
    return p;
  }
  std::string cwd() const { return (home_.path() / "work").string(); }

  bridlewick::testing::MockHarnessBin bin_;
  base::testing::TempDir home_{"bridge-round-trip"};
  std::vector<std::string> warnings_;
};

const std::vector<TranscriptMessage> kHelloConversation = {{MessageRole::user, "hello", {}}};

TEST_F(RoundTrip, PlainJudgeTurnWithHistoryReadBack) {
  BridlewickProvider p = provider("claude-code", {"claude-code"});
  set_bridlewick_history_scope(p, HistoryScope{"conv", std::nullopt});
  auto report = run_bridlewick_judge_turn(
      p, JudgeTurnPlan{.role = "judge", .history_role = HistoryRole::judge, .cwd = cwd()},
      "Is it done?");
  ASSERT_TRUE(report) << fmt_provider_error(report.error());
  EXPECT_EQ(report->picked_result()->text, "ok");
  ASSERT_EQ(p.state.run_records.size(), 1u);
  const TurnAttribution& record = p.state.run_records[0];
  EXPECT_EQ(record.ran, "claude-code");
  ASSERT_EQ(record.candidates.size(), 1u);
  EXPECT_TRUE(record.candidates[0].ran);
  EXPECT_EQ(record.candidates[0].status, "ok");
  ASSERT_TRUE(record.history_file);
  ASSERT_TRUE(record.candidates[0].history_id) << *record.history_file;
  EXPECT_EQ(record.candidates[0].history_id->size(), 36u);
  EXPECT_EQ(record.history_id, record.candidates[0].history_id);
  ASSERT_EQ(p.spawn.spawned.size(), 1u);
  EXPECT_EQ(p.spawn.spawned[0].group_note, "grouped");
}

TEST_F(RoundTrip, StreamedWorkerTurn) {
  BridlewickProvider p = provider("claude-code", {"claude-code"});
  p.stream = true;
  int events = 0;
  auto reply = run_bridlewick_agent_turn(p, "sys", cwd(), kHelloConversation, std::nullopt,
                                         [&](const bridlewick::ActionEvent&) {
                                           ++events;
                                           return false;
                                         });
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(reply->message, "ok");
  EXPECT_EQ(p.state.run_records.size(), 1u);
  EXPECT_FALSE(p.state.run_records[0].judge_side);
}

TEST_F(RoundTrip, FallbackChainRecordsWhatFellThrough) {
  // crush is neither installed nor mocked, so the chain passes it over for claude-code.
  BridlewickProvider p = provider("crush,claude-code", {"claude-code"}, "fallback");
  auto report = run_bridlewick_judge_turn(
      p, JudgeTurnPlan{.role = "assess", .history_role = HistoryRole::assess, .cwd = cwd()},
      "Assess.");
  ASSERT_TRUE(report) << fmt_provider_error(report.error());
  const TurnAttribution& record = p.state.run_records.at(0);
  EXPECT_EQ(record.ran, "claude-code");
  ASSERT_EQ(record.fell_through.size(), 1u);
  EXPECT_EQ(record.fell_through[0], (FellThroughEntry{"crush", "not-installed"}));
}

TEST_F(RoundTrip, ABatchReportReads) {
  base::ChildSpec spec;
  spec.program = bridlewick::testing::bridlewick_executable().string();
  spec.args = {
      "run",      "--no-config", "--format",  "json",        "--compact",      "--prompt",   "a",
      "--prompt", "b",           "--harness", "claude-code", "--mock-harness", "claude-code"};
  spec.env_add = bin_.child_env();
  spec.env_add.emplace_back("HOME", home_.path().string());
  spec.env_add.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
  spec.cwd = home_.path() / "work";
  auto ran = base::run_captured(spec, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(ran);
  auto value = base::parse_json(ran->stdout_bytes);
  ASSERT_TRUE(value) << ran->stdout_bytes << ran->stderr_bytes;
  auto report = bridlewick::read_run_report(*value);
  ASSERT_TRUE(report) << report.error();
  ASSERT_TRUE(report->batch);
  EXPECT_EQ(report->batch->prompt_count, 2u);
  EXPECT_EQ(report->results.size(), 2u);
}

TEST_F(RoundTrip, TheExecutablesRefusalsLeadToTheFallbacks) {
  // crush keeps no sessions: the session attempt is refused, and the turn runs again with the
  // transcript inlined. (Every harness without sessions offers turn control, under which the
  // executable does not ask for a session id, so a controlled attempt is not refused for it.)
  BridlewickProvider crush = provider("crush", {"crush"});
  auto reply =
      run_bridlewick_agent_turn(crush, "sys", cwd(), kHelloConversation, std::string("s1"), {});
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(reply->message, "ok");
  EXPECT_EQ(warnings_, (std::vector<std::string>{
                           "vantorel: warning — the agent harness does not support --session; "
                           "retrying without it (re-inlining the transcript)"}));

  // qwen keeps sessions but offers no turn control: the session attempt without control serves.
  BridlewickProvider qwen = provider("qwen", {"qwen"});
  qwen.control = true;
  warnings_.clear();
  reply = run_bridlewick_agent_turn(qwen, "sys", cwd(), kHelloConversation, std::string("s2"), {});
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("--control"), std::string::npos) << warnings_[0];
  ASSERT_EQ(qwen.state.run_records.size(), 1u);

  // The judge side: a supervisor session on crush retries without its session.
  BridlewickProvider judge = provider("crush", {"crush"});
  warnings_.clear();
  auto report = run_bridlewick_judge_turn(judge,
                                          JudgeTurnPlan{.role = "supervisor",
                                                        .history_role = HistoryRole::user,
                                                        .session = std::string("s3"),
                                                        .cwd = cwd()},
                                          "Decide.");
  ASSERT_TRUE(report) << fmt_provider_error(report.error());
  EXPECT_EQ(warnings_, (std::vector<std::string>{"vantorel: warning — the judge harness does not "
                                                 "support --session; retrying without it"}));
}

TEST_F(RoundTrip, AControlledStreamedTurnRecordsItsAddress) {
  bin_.install("claude");
  bin_.set_script(Json::parse(R"({"turns": [{"peer": "claude"}]})"));
  BridlewickProvider p = provider("claude-code", {});
  p.stream = true;
  p.control = true;
  auto reply =
      run_bridlewick_agent_turn(p, "sys", cwd(), kHelloConversation, std::string("live"), {});
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(reply->message, "done");
  const auto* address = std::get_if<ControlAddress>(&p.state.agent.recorded);
  ASSERT_NE(address, nullptr) << (warnings_.empty() ? "" : warnings_[0]);
  EXPECT_EQ(address->session, "live");
  EXPECT_EQ(address->cwd, cwd());
  EXPECT_FALSE(address->session_dir.empty());
}

// A worker whose agent CLI exits 0 having printed only that it is not logged in gave no answer:
// plain or streamed, its turn fails as a missing login rather than as an empty reply.
TEST_F(RoundTrip, AWorkerTurnThatPrintedNoAnswerFailsAsItsCause) {
  bin_.install("claude");
  bin_.set_script(
      Json::parse(R"({"turns": [{"stdout": ["Error: not logged in. Run claude login."]}]})"));
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    BridlewickProvider p = provider("claude-code", {});
    p.stream = stream;
    auto reply = run_bridlewick_agent_turn(p, "sys", cwd(), kHelloConversation, std::nullopt, {});
    ASSERT_FALSE(reply) << reply->message;
    const auto* failed = std::get_if<ProviderError::Provider>(&reply.error().value);
    ASSERT_NE(failed, nullptr) << fmt_provider_error(reply.error());
    EXPECT_EQ(failed->kind, ProviderFailureKind::Auth) << fmt_provider_error(reply.error());
  }
}

}  // namespace
}  // namespace vantorel
