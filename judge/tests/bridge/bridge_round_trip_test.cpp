// The bridge against the built `bridlewick` executable and its stand-in harnesses: plain,
// streamed, fallback, batch, session and controlled runs, every report and stream read by the
// bridge's own readers, and the executable's refusals leading to the bridge's fallbacks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "driver/domain/runner/run_report_json.hpp"
#include "driver/io/history/session_store.hpp"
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

// The process's environment for an in-process run, as the executable's children get theirs,
// restored when dropped.
class ProcessEnv {
 public:
  explicit ProcessEnv(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [name, value] : pairs) {
      const char* before = ::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ProcessEnv(const ProcessEnv&) = delete;
  ProcessEnv& operator=(const ProcessEnv&) = delete;
  ~ProcessEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A worker turn that did its work on a session whose record the driver could not write (a folder
// took its path while the turn ran) is a lost turn in the driver's own words, through the
// executable and in process, plain or streamed; the harness is then taken to hold nothing of the
// conversation, so the next turn on the session is sent all of it, the task first, and resumes
// nothing.
TEST_F(RoundTrip, AWorkerTurnWhoseSessionIsNotKeptIsLostAndTheNextCarriesTheTask) {
  bin_.install("claude");
  const fs::path gate = home_.path() / "gate";
  const auto answer = [](const std::string& token) {
    return Json{
        {"read_stdin", true},
        {"stdout", Json::array({Json{{"type", "result"},
                                     {"subtype", "success"},
                                     {"is_error", false},
                                     {"result", "Tidied the notes."},
                                     {"session_id", token},
                                     {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}}
                                    .dump()})}};
  };
  Json first = answer("tok-lost");
  first["wait_for_file"] = gate.string();
  const std::vector<TranscriptMessage> task = {{MessageRole::user, "Tidy the notes.", {}}};
  const std::vector<TranscriptMessage> after_the_lost_turn = {
      {MessageRole::user, "Tidy the notes.", {}}, {MessageRole::user, "Go on.", {}}};
  auto state_env = bin_.child_env();
  state_env.emplace_back("HOME", home_.path().string());
  state_env.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
  state_env.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
  state_env.emplace_back("BRIDLEWICK_HARNESSES", "claude-code");
  const struct {
    const char* name;
    bool stream;
    bool in_process;
  } cases[] = {{"plain", false, false},
               {"streamed", true, false},
               {"plain in process", false, true},
               {"streamed in process", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session =
        std::string("kept-") + (c.stream ? "s" : "p") + (c.in_process ? "i" : "c");
    bin_.set_script(Json{{"turns", Json::array({first, answer("tok-next")})}});
    fs::remove_all(bin_.record_dir());
    fs::create_directories(bin_.record_dir());
    fs::remove(gate);
    BridlewickProvider p = provider("claude-code", {});
    std::optional<ProcessEnv> env;
    if (c.in_process) {
      p.executable.reset();
      p.spawn.hook.reset();
      env.emplace(state_env);
    }
    p.stream = c.stream;
    const fs::path record =
        bridlewick::session_record_path(home_.path() / "state" / "bridlewick" / "sessions",
                                        fs::canonical(cwd()), session)
            .value();
    // While the first turn's tool waits, a folder takes its record's path.
    std::thread in_the_way([&] {
      base::testing::eventually([&] {
        const auto records = bin_.records("claude");
        return records.size() == 1 && records[0].is_object();
      });
      fs::create_directories(record / "in-the-way");
      base::testing::write_file_text(gate, "go");
    });
    auto lost = run_bridlewick_agent_turn(p, "sys", cwd(), task, session, {});
    in_the_way.join();
    ASSERT_FALSE(lost) << lost->message;
    const auto* failure = std::get_if<ProviderError::Provider>(&lost.error().value);
    ASSERT_NE(failure, nullptr) << fmt_provider_error(lost.error());
    EXPECT_EQ(failure->kind, ProviderFailureKind::Other);
    EXPECT_NE(failure->message.find("the turn ran, but bridlewick could not keep session `" +
                                    session + "` (its record `"),
              std::string::npos)
        << failure->message;
    // The driver's own sentence, with why the record could not be written.
    EXPECT_NE(failure->message.find("bridlewick: the turn ran, but session `" + session +
                                    "` could not be kept: cannot write `" + record.string() + "`"),
              std::string::npos)
        << failure->message;
    ASSERT_EQ(p.state.run_records.size(), 1u);
    EXPECT_EQ(p.state.run_records[0].session_kept, false);
    EXPECT_EQ(p.state.run_records[0].session_id, "tok-lost");

    // The next turn on the session, once the record's path is free: the whole conversation.
    fs::remove_all(record);
    auto next = run_bridlewick_agent_turn(p, "sys", cwd(), after_the_lost_turn, session, {});
    ASSERT_TRUE(next) << fmt_provider_error(next.error());
    EXPECT_EQ(next->message, "Tidied the notes.");
    EXPECT_EQ(p.state.run_records.back().session_kept, true);
    // The prompt reaches the tool on its standard input when the turn streams, else on its
    // command line.
    const auto prompt_of = [](const Json& invocation) {
      return invocation.value("stdin", "") + invocation["argv"].dump();
    };
    const auto records = bin_.records("claude");
    ASSERT_EQ(records.size(), 2u);
    const std::string input = prompt_of(records[1]);
    EXPECT_NE(input.find("Conversation so far"), std::string::npos) << input;
    EXPECT_NE(input.find("Tidy the notes."), std::string::npos) << input;
    EXPECT_NE(input.find("Go on."), std::string::npos) << input;
    EXPECT_EQ(records[1]["argv"].dump().find("--resume"), std::string::npos) << records[1]["argv"];

    // A third turn continues the session the second one kept: only the newest instruction.
    auto third = run_bridlewick_agent_turn(p, "sys", cwd(),
                                           {{MessageRole::user, "Tidy the notes.", {}},
                                            {MessageRole::user, "Go on.", {}},
                                            {MessageRole::assistant, "Tidied the notes.", {}},
                                            {MessageRole::user, "Now the second file.", {}}},
                                           session, {});
    ASSERT_TRUE(third) << fmt_provider_error(third.error());
    const auto all = bin_.records("claude");
    ASSERT_EQ(all.size(), 3u);
    const std::string newest = prompt_of(all[2]);
    EXPECT_NE(newest.find("Now the second file."), std::string::npos) << newest;
    EXPECT_EQ(newest.find("Tidy the notes."), std::string::npos) << newest;
    EXPECT_NE(all[2]["argv"].dump().find(R"("--resume","tok-next")"), std::string::npos)
        << all[2]["argv"];
  }
}

// In process as through the executable: a streamed turn whose run the driver counts as failed
// (the tool exited non-zero) fails, as the executable's exit fails it; a plain one is taken from
// its report, as the executable's is.
TEST_F(RoundTrip, AnInProcessTurnHonoursTheDriversVerdictAsTheExecutableDoes) {
  bin_.install("claude");
  bin_.set_script(Json::parse(R"({"turns": [{"read_stdin": true, "stdout": [
      "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Half done.\",\"session_id\":\"t\"}"],
      "exit": 3}]})"));
  auto env = bin_.child_env();
  env.emplace_back("HOME", home_.path().string());
  env.emplace_back("XDG_STATE_HOME", (home_.path() / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (home_.path() / "config").string());
  env.emplace_back("BRIDLEWICK_HARNESSES", "claude-code");
  for (const bool in_process : {false, true}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(stream ? "streamed" : "plain") + (in_process ? " in process" : ""));
      BridlewickProvider p = provider("claude-code", {});
      std::optional<ProcessEnv> process_env;
      if (in_process) {
        p.executable.reset();
        p.spawn.hook.reset();
        process_env.emplace(env);
      }
      p.stream = stream;
      auto reply = run_bridlewick_agent_turn(p, "sys", cwd(), kHelloConversation, std::nullopt, {});
      if (!stream) {
        ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
        EXPECT_EQ(reply->message, "Half done.");
        continue;
      }
      ASSERT_FALSE(reply) << reply->message;
      const auto* failure = std::get_if<ProviderError::Provider>(&reply.error().value);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->kind, ProviderFailureKind::Protocol) << failure->message;
      EXPECT_NE(
          failure->message.find(in_process ? "bridlewick run failed: " : "bridlewick exited with"),
          std::string::npos)
          << failure->message;
    }
  }
}

}  // namespace
}  // namespace vantorel
