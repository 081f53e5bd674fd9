// A judge member run end to end through its engine, every party a stand-in command script.
#include "app/judge_member/judge_member_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/judge_member/note_courier.hpp"
#include "app/judge_member/note_spool.hpp"
#include "app/runstore/control_record.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/harness/harness_test_support.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers by the request's op: the supervisor asks for one more turn and then completes; judges
// pass. Each request's op and arguments are logged; `respond` can be made to fail or to hang (it
// marks `at` first), and its first turn to be held open: it marks `at` and waits (a minute at
// most) for `go`.
constexpr std::string_view kStandIn = R"(#!/bin/sh
req=$(cat)
dir=$(dirname "$0")
op=$(printf '%s' "$req" | cut -d'"' -f4)
echo "$op $*" >> "$dir/ops.log"
[ -f "$dir/fail" ] && { echo "$op broke" >&2; exit 4; }
turns=$(grep -c '^respond' "$dir/ops.log")
case "$op" in
  respond)
    [ -f "$dir/hang" ] && { : > "$dir/at"; exec sleep 30; }
    if [ -f "$dir/hold" ] && [ "$turns" -eq 1 ]; then
      : > "$dir/at"
      i=0
      while [ ! -e "$dir/go" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
    fi
    printf '{"message":"Turn %s with sk-secret-value-1234.","usage":{"input_tokens":80}}' "$turns" ;;
  supervisor)
    if [ "$turns" -ge 2 ]; then
      printf '{"completion":true,"reason":"done now"}'
    else
      printf '{"completion":false,"message":"One more.","reason":"not yet"}'
    fi ;;
  judge) printf '{"value":true,"reason":"met"}' ;;
  *) exit 3 ;;
esac
)";

class JudgeMemberEngineTest : public ::testing::Test {
 protected:
  JudgeMemberEngineTest() {
    std::filesystem::create_directories(member_dir_);
    std::filesystem::create_directories(dir_.path() / "run" / "signals");
    testing::write_file(dir_.path() / "stand-in.sh", std::string(kStandIn));
    testing::write_file(member_dir_ / "vantorel.yaml",
                        "provider: {kind: command, command: [sh, '" +
                            (dir_.path() / "stand-in.sh").string() +
                            "']}\ntask: from the file\nsession: run-1-m\nuser: {persona: p, "
                            "done_when: it works, max_turns: 4}\n");
    JudgeLaunch judge;
    judge.config_file = member_dir_ / "vantorel.yaml";
    judge.task = "Fix it.";
    judge.worktree = dir_.path();
    judge.agent_config_file = member_dir_ / "agent.toml";
    judge.session = "run-1-m";
    launch_.engine = EngineKind::Judge;
    launch_.configs.launch = judge;
    launch_.member_dir = member_dir_;
    options_.measure_cpu = [](const std::filesystem::path&) { return std::nullopt; };
    options_.watch_slice = 20ms;
    options_.condemn_step = 20ms;
  }

  EngineOutcome run() {
    JudgeMemberEngine engine(options_);
    return engine.run(launch_, events_.emitter, timeouts_, member_dir_);
  }
  std::string ops() const { return testing::read_file(dir_.path() / "ops.log"); }

  testing::TempDir dir_;
  std::filesystem::path member_dir_ = dir_.path() / "run" / "members" / "m";
  testing::CapturedEvents events_{{"sk-secret-value-1234"}};
  MemberLaunch launch_;
  JudgeEngineOptions options_;
  WatchdogTimeouts timeouts_;
};

TEST_F(JudgeMemberEngineTest, AConversationRunsToASettledReport) {
  const auto outcome = run();
  EXPECT_TRUE(is_settled(outcome));

  EXPECT_EQ(events_.kinds(),
            (std::vector<std::string>{"turn-started", "turn-message", "turn-completed",
                                      "turn-started", "turn-message", "turn-completed",
                                      "turn-started", "turn-message", "turn-completed",
                                      "turn-started", "turn-completed", "member-settled"}));
  EXPECT_EQ(events_.payload("turn-started")["instruction"], "Fix it.");
  EXPECT_EQ(events_.payload("turn-started")["origin"], "task");

  // Only the worker's requests carry the worker's configuration; every child is marked.
  const std::string config = (member_dir_ / "agent.toml").string();
  EXPECT_THAT(ops(), HasSubstr("respond --config " + config + "\nsupervisor \n"));
  EXPECT_THAT(ops(), HasSubstr("judge \n"));

  const auto report_path = member_dir_ / "report.json";
  struct stat st {};
  ASSERT_EQ(::stat(report_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto report = base::Json::parse(testing::read_file(report_path));
  EXPECT_EQ(report["schema_version"], 14);
  EXPECT_EQ(report["completion_reason"], "done now");
  EXPECT_THAT(report.dump(), ::testing::Not(HasSubstr("sk-secret")));
  EXPECT_EQ(report["processes"][0]["group"], member_dir_.string());

  const auto control = read_turn_control(member_dir_);
  ASSERT_TRUE(control) << control.error();
  EXPECT_TRUE(std::holds_alternative<turn::Unavailable>(control->turn));
}

TEST_F(JudgeMemberEngineTest, ANoteOfferedDuringAWorkerTurnIsDeliveredAndAnswered) {
  // The worker's first turn is held open until the note is in the conversation: the receiver
  // takes offers in the order of their ids, each into the conversation before the next, so the
  // refusal of a later unreadable offer says the note is there.
  testing::write_file(dir_.path() / "hold", "");
  std::jthread offer([this] {
    const auto notes = member_dir_ / "notes";
    const auto offer_as = [&](const std::string& id, const std::string& text) {
      testing::write_file(notes / (id + ".offer.json.tmp"), text);
      std::filesystem::rename(notes / (id + ".offer.json.tmp"), notes / (id + ".offer.json"));
    };
    EXPECT_TRUE(
        base::testing::eventually([&] { return std::filesystem::exists(dir_.path() / "at"); }));
    offer_as("a", R"({"schema_version":1,"schema":"agent.note@1",)"
                  R"("message":{"addressee":"worker","text":"also update the docs"}})");
    offer_as("zz-probe", "{not json");
    EXPECT_TRUE(base::testing::eventually(
        [&] { return std::filesystem::exists(notes / "zz-probe.answer.json"); }));
    testing::write_file(dir_.path() / "go", "");
  });
  const auto outcome = run();
  offer.join();
  EXPECT_TRUE(is_settled(outcome));
  const auto interrupted = events_.payload("turn-interrupted");
  EXPECT_EQ(interrupted.dump(), R"({"member":"m","delivered":true,"input_bytes":20})");
  std::vector<std::string> origins;
  for (const auto& envelope : events_.envelopes()) {
    if (envelope["kind"] == "turn-started" && envelope["payload"].contains("origin")) {
      origins.push_back(envelope["payload"]["origin"].get<std::string>());
    }
  }
  EXPECT_EQ(origins, (std::vector<std::string>{"task", "delivered"}));
  const auto answer =
      base::Json::parse(testing::read_file(member_dir_ / "notes" / "a.answer.json"));
  EXPECT_EQ(answer["answer"].dump(), R"({"disposition":{"interrupted":{"party":"worker"}}})");
  const auto control = read_turn_control(member_dir_);
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->notes, member_dir_ / "notes");
}

// Another engine holding the spool is an expected state, not a fault: no note exists, so no note
// outcome is published and nothing is said.
TEST_F(JudgeMemberEngineTest, ASpoolBoundElsewhereLeavesTheMemberWithoutNotesAndSaysNothing) {
  auto held =
      bind_notes_spool(member_dir_, std::make_shared<NoteCourier>(events_.emitter, nullptr));
  ASSERT_TRUE(held);
  ::testing::internal::CaptureStderr();
  const auto outcome = run();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(is_settled(outcome));
  for (const auto& kind : events_.kinds()) EXPECT_NE(kind, "turn-interrupted");
  EXPECT_THAT(said, ::testing::Not(HasSubstr("notes")));
  const auto control = read_turn_control(member_dir_);
  ASSERT_TRUE(control) << control.error();
  EXPECT_EQ(control->notes, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(member_dir_ / "notes" / "closed.json"));
}

TEST_F(JudgeMemberEngineTest, ABadConfigurationEndsUnstartableWithoutControl) {
  testing::write_file(member_dir_ / "vantorel.yaml", "task: [\n");
  const auto outcome = run();
  const auto* unstartable = std::get_if<engine_outcome::Unstartable>(&outcome);
  ASSERT_NE(unstartable, nullptr);
  EXPECT_THAT(unstartable->text, ::testing::StartsWith("config error: "));
  EXPECT_EQ(events_.kinds(), std::vector<std::string>{"member-died"});
  EXPECT_FALSE(std::filesystem::exists(member_dir_ / "control.json"));
}

TEST_F(JudgeMemberEngineTest, AFailedWorkerDiesAndKeepsThePublishedTurn) {
  testing::write_file(dir_.path() / "fail", "");
  const auto outcome = run();
  const auto* died = std::get_if<engine_outcome::Died>(&outcome);
  ASSERT_NE(died, nullptr);
  EXPECT_EQ(died->disposition.rule, LivenessRule::ProviderFailure);
  EXPECT_THAT(died->disposition.detail, HasSubstr("respond broke"));
  const auto control = read_turn_control(member_dir_);
  ASSERT_TRUE(control) << control.error();
  // No worker turn runs once the worker failed.
  EXPECT_EQ(control->turn,
            Turn(turn::BetweenTurns{Address{"run-1-m-skill", std::nullopt, dir_.path()}}));
  // The dead member's report says how it died, beside the conversation so far.
  const auto report = base::Json::parse(testing::read_file(member_dir_ / "report.json"));
  ASSERT_TRUE(report.contains("died")) << report;
  EXPECT_EQ(report["died"]["rule"], "provider-failure") << report;
  EXPECT_THAT(report["died"]["detail"].get<std::string>(), HasSubstr("respond broke"));
}

TEST_F(JudgeMemberEngineTest, ACancelBetweenTurnsStopsTheConversation) {
  testing::write_file(dir_.path() / "run" / "signals" / "m.stop", "");
  const auto outcome = run();
  const auto* died = std::get_if<engine_outcome::Died>(&outcome);
  ASSERT_NE(died, nullptr);
  EXPECT_EQ(died->disposition.cause, FailureCause::Cancelled);
  EXPECT_EQ(died->disposition.detail,
            "the conversation was stopped between turns because its run or member was cancelled");
  if (std::filesystem::exists(dir_.path() / "ops.log")) {
    EXPECT_THAT(ops(), ::testing::Not(HasSubstr("respond")));
  }
}

TEST_F(JudgeMemberEngineTest, ASilentWorkerIsCondemnedByTheActivityRule) {
  testing::write_file(dir_.path() / "hang", "");
  timeouts_.stall = 100ms;
  // The worker's processes use no CPU once it hangs; until then none is found, which never
  // condemns, so the rule finds the hanging worker to tear down however slow its start.
  options_.measure_cpu = [at = dir_.path() / "at"](const std::filesystem::path&) {
    return std::filesystem::exists(at) ? std::optional<std::uint64_t>(500) : std::nullopt;
  };
  const auto outcome = run();
  const auto* died = std::get_if<engine_outcome::Died>(&outcome);
  ASSERT_NE(died, nullptr);
  EXPECT_EQ(died->disposition.rule, LivenessRule::Activity);
  EXPECT_EQ(died->disposition.cause, FailureCause::Cancelled);
  EXPECT_THAT(died->disposition.detail,
              ::testing::MatchesRegex("the activity rule condemned this member; its engine tore "
                                      "down [1-9][0-9]* process\\(es\\) and stopped"));
  // The worker's turn the rule tore down is lost as the member died: cancelled, not as the torn
  // child's end reads.
  base::Json lost;
  EXPECT_TRUE(base::testing::eventually([&] {
    lost = events_.payload("turn-completed");
    return !lost.is_null();
  })) << ::testing::PrintToString(events_.kinds());
  EXPECT_EQ(lost["lost"]["cause"], "cancelled") << lost;
}

}  // namespace
}  // namespace tessaloom
