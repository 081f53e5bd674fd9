// A scheduled member's trigger or reset file that the run cannot remove, through the built
// program: the file acts once and is passed over afterwards, another member's clock keeps its
// time, and `cancel` still ends the run. A non-empty directory of the file's name stands for
// every entry the run may not remove (a signals folder made by another user, a read-only run
// directory): it is the one such entry a test running as root can make.
#include <gtest/gtest.h>

#include "app/tests/judge_member/judge_member_fixture.hpp"

namespace tessaloom::testing {
namespace {

namespace fs = std::filesystem;

enum class Kind { harness, judge };

struct SignalCase {
  const char* name;
  Kind kind;
  const char* signal;  // "trigger" or "reset"
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

// `tick` waits an hour and holds the run open; `tock` fires every second beside it.
std::string graph_of(Kind kind, const std::string& judge) {
  const std::string tick =
      kind == Kind::harness
          ? "  tick:\n    kind: bridlewick\n    bridlewick_config: worker.toml\n    task: tick\n"
            "    schedule: {every: 3600, start_after: 3600, resettable: true}\n"
          : "  tick:\n    kind: vantorel\n    base_config: base.yaml\n"
            "    agent: {bridlewick_config: worker.toml}\n    judge: [{command: " +
                judge +
                "}]\n    mode: auto\n    max_turns: 100\n    task: Tidy the notes.\n"
                "    schedule: {every: 3600, start_after: 0, resettable: true}\n";
  return "version: 10\nname: sig\nmembers:\n" + tick +
         "    background: false\n"
         "  tock:\n    kind: bridlewick\n    bridlewick_config: worker.toml\n    task: tock\n"
         "    schedule: {every: 1}\n    background: false\n";
}

class UnremovableSignal : public JudgeMemberRun, public ::testing::WithParamInterface<SignalCase> {
 protected:
  std::size_t count(const std::string& member, const std::string& kind,
                    const std::string& role = "") const {
    std::size_t n = 0;
    for (const auto& event : events()) {
      if (event.member != member || event.kind != kind) continue;
      if (!role.empty() && event.payload.value("role", "") != role) continue;
      ++n;
    }
    return n;
  }
};

TEST_P(UnremovableSignal, ActsOnceAndIsPassedOverWhileTheRunGoesOn) {
  const SignalCase& c = GetParam();
  const std::string effect = std::string(c.signal) == "trigger" ? "cron-fired" : "cron-reset";
  // The supervisor always asks for more, so the judge member waits at its hold after each turn.
  write_file(root() / "graph.yaml",
             graph_of(c.kind, judge("reviewer", {{"supervisor", kContinue}, {"judge", kPass}})));
  auto child = start_run();

  // The member under test waits: the harness member for its first delay, the judge member at
  // its first hold; the other member's clock is running.
  if (c.kind == Kind::judge) {
    ASSERT_TRUE(wait_until([&] { return count("tick", "turn-completed", "user") >= 1; }));
  }
  ASSERT_TRUE(wait_until([&] { return count("tock", "cron-fired") >= 1; }));
  const std::size_t worker_turns = count("tick", "turn-started", "assistant");

  const fs::path entry = run_dir() / "signals" / (std::string("tick.") + c.signal);
  fs::create_directories(root() / "entry" / "inside");
  fs::rename(root() / "entry", entry);

  ASSERT_TRUE(wait_until([&] { return count("tick", effect) >= 1; }))
      << ::testing::PrintToString(events_text());
  // Over the next firings of the other member, the entry stays and does nothing more.
  const std::size_t tocks = count("tock", "cron-fired");
  ASSERT_TRUE(wait_until([&] { return count("tock", "cron-fired") >= tocks + 2; }))
      << "the other member's clock stopped";
  EXPECT_EQ(count("tick", "cron-fired"), effect == "cron-fired" ? 1u : 0u);
  EXPECT_EQ(count("tick", "cron-reset"), effect == "cron-reset" ? 1u : 0u);
  if (c.kind == Kind::judge) {
    // One trigger is one more worker turn; a reset only restarts the wait.
    EXPECT_EQ(count("tick", "turn-started", "assistant"),
              worker_turns + (effect == "cron-fired" ? 1u : 0u));
  }
  EXPECT_TRUE(fs::is_directory(entry / "inside"));

  EXPECT_EQ(verb({"cancel", run_id()}).code, 0);
  const auto status = child.wait_for(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value() && status->has_value()) << "the run did not end on cancel";
}

INSTANTIATE_TEST_SUITE_P(Members, UnremovableSignal,
                         ::testing::Values(SignalCase{"HarnessTrigger", Kind::harness, "trigger"},
                                           SignalCase{"HarnessReset", Kind::harness, "reset"},
                                           SignalCase{"JudgeTrigger", Kind::judge, "trigger"},
                                           SignalCase{"JudgeReset", Kind::judge, "reset"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tessaloom::testing
