#include "app/verbs/interrupt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/tests/verbs/interrupt_fixture.hpp"

namespace tessaloom {
namespace {

using testing::delivered_frame;
namespace io = interrupt_outcome;

class InterruptMemberTest : public testing::InterruptFixture {
 protected:
  AppResult<InterruptOutcome> interrupt(const std::string& run_id, const std::string& member,
                                        std::optional<std::string> input = std::nullopt) {
    return interrupt_member(runs_dir(), RunId{run_id}, member, input,
                            (bin_dir() / "bridlewick").string());
  }
  // Asking a success for its error would be wrong, so it gives a fixed text that then shows up in
  // the failed expectation.
  static std::string error_text(const AppResult<InterruptOutcome>& result) {
    return result ? std::string("(no error)") : fmt_app_error(result.error());
  }
};

TEST_F(InterruptMemberTest, AnOpenTurnOfALiveMemberIsAskedThroughTheDriver) {
  make_run("demo-1-2");
  // The first field of the address must come back as the driver's third argument, and the input
  // text as its last.
  open_turn("demo-1-2", "critic", Address{"demo-1-2-critic-skill", std::nullopt, "/tree"});
  auto bin = fake({delivered_frame(), "", 0});
  EXPECT_EQ(interrupt("demo-1-2", "critic", "go left"), InterruptOutcome{io::Delivered{}});
  EXPECT_EQ(bin.last_args().at(2), "demo-1-2-critic-skill");
  EXPECT_EQ(bin.last_args().back(), "go left");
}

TEST_F(InterruptMemberTest, NothingToInterruptIsNotDeliveredWithoutRunningTheDriver) {
  const std::string settled = "the member has already settled, so its turn is over";
  const std::string unavailable_reason = "this member's report named no controllable turn";

  // A member without a record (a single-agent member).
  make_run("demo-1-1");
  // A settled member, and one that reports its turn unavailable, in a live run.
  make_run("demo-1-2", {"critic", "worker"}, {{"critic", outcome::Settled{}}});
  // The turn is still open on disk, so the outcome in the run's record has to win over it.
  open_turn("demo-1-2", "critic", Address{"s", std::nullopt, "/w"});
  write_turn_control(member_dir("demo-1-2", "worker"), turn::Unavailable{unavailable_reason},
                     std::nullopt);
  // A settled run whose member still shows an open turn, and an unavailable one.
  make_run("demo-1-3", {"critic", "worker"}, {}, 0);
  // Here the record holds no outcome for the critic; the run's exit code alone makes the member
  // count as settled.
  open_turn("demo-1-3", "critic", Address{"s", std::nullopt, "/w"});
  write_turn_control(member_dir("demo-1-3", "worker"), turn::Unavailable{"gone"}, std::nullopt);

  struct Case {
    const char* run;
    const char* member;
    std::string text;
  };
  const Case cases[] = {
      {"demo-1-1", "worker",
       "this member opened no controllable turn: only a two-party member's agent side does, and "
       "this run recorded none for it"},
      {"demo-1-2", "critic", settled},
      {"demo-1-2", "worker", unavailable_reason},
      {"demo-1-3", "critic", settled},
      // The record's own reason comes before the settled check.
      {"demo-1-3", "worker", "gone"},
  };
  auto bin = fake({delivered_frame(), "", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.run) + " " + c.member);
    EXPECT_EQ(interrupt(c.run, c.member), InterruptOutcome{io::NotDelivered{c.text}});
  }
  EXPECT_FALSE(bin.was_run());
}

TEST_F(InterruptMemberTest, AnUnreadableTurnRecordIsNotDeliveredWithTheReadersText) {
  make_run("demo-1-2");
  const auto dir = member_dir("demo-1-2", "critic");
  // Written by hand to get version 4, one above the highest that is read. The reason "r" inside
  // must not be reported, since the version is refused first.
  std::ofstream(dir / "control.json")
      << R"({"schema_version":4,"turn":{"state":"unavailable","reason":"r"}})";
  EXPECT_EQ(interrupt("demo-1-2", "critic"),
            InterruptOutcome{io::NotDelivered{"the turn-control record at " +
                                              (dir / "control.json").string() +
                                              " names schema version 4, and this build reads 1 "
                                              "to 3"}});
}

TEST_F(InterruptMemberTest, RunStoreRefusalsAreErrors) {
  make_run("demo-1-2");
  // The run store's own refusal, passed on unchanged (its wording is the store's).
  const std::string unknown = error_text(interrupt("demo-1-2", "judge"));
  EXPECT_NE(unknown.find("has no member"), std::string::npos) << unknown;
  EXPECT_TRUE(unknown.ends_with("; it has critic, worker")) << unknown;
  // With no declared members, the names offered come from the recorded outcomes instead: a and b.
  make_run("demo-1-3", {}, {{"a", outcome::Settled{}}, {"b", outcome::Incomplete{}}});
  EXPECT_TRUE(error_text(interrupt("demo-1-3", "c")).ends_with("; it has a, b"));
  auto missing = interrupt("demo-9-9", "critic");
  ASSERT_FALSE(missing);
  // A run that does not exist counts as a configuration error.
  EXPECT_TRUE(missing.error().is_config());
}

TEST_F(InterruptMemberTest, ARecordNamingAnotherRunIsRefused) {
  // A record copied into another run's directory must not be acted on there.
  const auto dir = make_run("demo-1-2");
  // The copy needs its directory made first. The record in demo-1-3 then still names demo-1-2.
  std::filesystem::create_directories(runs_dir() / "demo-1-3");
  std::filesystem::copy_file(dir / "record.json", runs_dir() / "demo-1-3" / "record.json");
  // With an open turn and a declared member in place, only the mismatched run id stands in the way
  // of a delivery.
  open_turn("demo-1-3", "critic", Address{"s", std::nullopt, "/w"});
  auto bin = fake({delivered_frame(), "", 0});
  auto result = interrupt("demo-1-3", "critic");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().exit_status(), 1);
  EXPECT_NE(fmt_app_error(result.error()).find("is unreadable: its record names the run"),
            std::string::npos)
      << fmt_app_error(result.error());
  EXPECT_FALSE(bin.was_run());
}

}  // namespace
}  // namespace tessaloom
