#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/runstore/member_outcome.hpp"
#include "app/runstore/signals.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"
#include "app/verbs/cancel.hpp"
#include "app/verbs/trigger.hpp"

namespace tessaloom {
namespace {

using base::testing::read_file_text;
using testing::RunStore;
using testing::SleepingChild;

struct VerbRun {
  AppResult<std::uint32_t> result;
  std::string out;
  std::string error() const { return result ? "" : fmt_app_error(result.error()); }
};

VerbRun cancel(const RunStore& store, CancelArgs args) {
  std::ostringstream out;
  auto result = cancel_command(args, store.env(), out);
  return {std::move(result), out.str()};
}

VerbRun signal(const RunStore& store, std::string run, std::string member, ScheduleSignal kind) {
  std::ostringstream out;
  auto result = send_schedule_signal(run, member, store.env(), kind, out);
  return {std::move(result), out.str()};
}

TEST(Cancel, WholeRunWritesTheStopFile) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  std::filesystem::remove_all(store.runs() / "demo-1-2" / "signals");  // repaired by the verb
  auto run = cancel(store, {"demo-1-2", std::nullopt, false});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_EQ(*run.result, 0u);
  EXPECT_EQ(run.out, "demo-1-2: cancelled\n");
  EXPECT_EQ(read_file_text(store.runs() / "demo-1-2" / "signals" / "stop"), "stop");
}

TEST(Cancel, MemberWithKillAndNothingToSignal) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  auto run = cancel(store, {"demo-1-2", "a", true});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_EQ(run.out, "demo-1-2: cancelled member a, 0 process(es) signalled\n");
  EXPECT_EQ(read_file_text(store.runs() / "demo-1-2" / "signals" / "a.stop"), "stop");
  EXPECT_FALSE(signal_present(store.runs() / "demo-1-2" / "signals" / "stop"));
}

TEST(Cancel, RefusesBeforeWritingAnything) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  struct Case {
    CancelArgs args;
    std::string error;
  };
  const std::string bad_name =
      ": a member name is letters, digits, hyphens, and underscores — this one would name a path "
      "outside the run's own directory";
  const Case cases[] = {
      {{"demo-1-2", "c", false},
       "invalid config: run \"demo-1-2\" has no member \"c\"; it has a, b"},
      {{"BAD", "a/b", false}, "invalid config: member \"a/b\"" + bad_name},
      {{"BAD", "a.b", false}, "invalid config: member \"a.b\"" + bad_name},
      {{"Demo-1-2", std::nullopt, false},
       "invalid config: \"Demo-1-2\" is not a run id: a run id is lowercase letters, digits, and "
       "hyphens, and this one would name a path outside the run store"},
  };
  for (const auto& c : cases) {
    auto run = cancel(store, c.args);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_empty(store.runs() / "demo-1-2" / "signals"));
}

// With --kill only the processes marked with the run's (or the member's) own directory are
// ended: a process of run demo-1-23, whose directory name begins with this run's, and a process
// of another member are left alone.
TEST(Cancel, KillEndsOnlyTheProcessesMarkedWithItsDirectory) {
  struct Case {
    std::optional<std::string> member;
    std::string hit;    // below the runs directory
    std::string spare;  // likewise
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "demo-1-2/members/a/turn-1", "demo-1-23/members/a",
       "demo-1-2: cancelled, 1 process(es) signalled\n"},
      {"b", "demo-1-2/members/b", "demo-1-2/members/a",
       "demo-1-2: cancelled member b, 1 process(es) signalled\n"},
  };
  for (const auto& c : cases) {
    RunStore store;
    store.add_run("demo-1-2", 1);
    store.add_run("demo-1-23", 2);
    SleepingChild hit(store.runs() / c.hit);
    SleepingChild spare(store.runs() / c.spare);
    ASSERT_TRUE(testing::wait_until_found(store.runs().string() + "/demo-1-2", hit.pid()));
    ASSERT_TRUE(testing::wait_until_found(store.runs().string(), spare.pid()));

    auto run = cancel(store, {"demo-1-2", c.member, true});
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(hit.wait(), SIGTERM) << c.hit;
    EXPECT_FALSE(spare.ended()) << c.spare;
  }
}

// A run whose end is recorded has nothing left to cancel: it says so with its exit code, writes
// no stop file, and `--kill` still ends what it left running.
TEST(Cancel, ARunThatHasEndedSaysSo) {
  RunStore store;
  Record record = store.add_run("demo-1-2", 1);
  record.exit_code = 130;
  ASSERT_TRUE(write_run_record(store.runs() / "demo-1-2", record));
  const struct {
    CancelArgs args;
    std::string out;
  } cases[] = {
      {{"demo-1-2", std::nullopt, false},
       "demo-1-2: already ended (exit 130), nothing left to cancel\n"},
      {{"demo-1-2", "a", true},
       "demo-1-2: already ended (exit 130), nothing left to cancel for member a, 0 process(es) "
       "signalled\n"},
  };
  for (const auto& c : cases) {
    auto run = cancel(store, c.args);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_TRUE(std::filesystem::is_empty(store.runs() / "demo-1-2" / "signals"));
}

// A member whose end the run recorded has nothing left to cancel: the verb says how it ended,
// exit 0, writes no stop file, and `--kill` still ends what it left running. The run records an
// end holding the member's end still (hold_member_end), so a cancel that comes while it does
// waits, and finds the member ended rather than writing a stop nothing will read.
TEST(Cancel, AMemberThatHasEndedSaysSoAndWritesNothing) {
  const struct {
    std::string name;
    bool kill;
    bool while_recorded;  // the run is recording the end as the verb comes
    std::string out;
  } cases[] = {
      {"ended", false, false,
       "demo-1-2: member a already ended (died (provider-failure), cause timeout), nothing left "
       "to cancel\n"},
      {"ended, --kill", true, false,
       "demo-1-2: member a already ended (died (provider-failure), cause timeout), nothing left "
       "to cancel, 0 process(es) signalled\n"},
      {"ending", false, true,
       "demo-1-2: member a already ended (settled), nothing left to cancel\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunStore store;
    store.add_run("demo-1-2", 1);
    const auto member_dir = store.runs() / "demo-1-2" / "members" / "a";
    std::filesystem::create_directories(member_dir);
    VerbRun run;
    if (c.while_recorded) {
      // Held as the run holds it while it writes the record: the verb's look waits for it.
      auto held = hold_member_end(member_dir);
      ASSERT_TRUE(held.has_value());
      std::thread verb([&] { run = cancel(store, {"demo-1-2", "a", c.kill}); });
      base::testing::write_file_text(member_dir / std::string(kMemberEndedFile), "settled");
      held.reset();
      verb.join();
    } else {
      write_member_ended(member_dir, outcome::Died{LivenessRule::ProviderFailure}, "timeout");
      run = cancel(store, {"demo-1-2", "a", c.kill});
    }
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(*run.result, 0u);
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(std::filesystem::is_empty(store.runs() / "demo-1-2" / "signals"));
  }
  // Another member's end asks nothing of this one.
  RunStore store;
  store.add_run("demo-1-2", 1);
  const auto other = store.runs() / "demo-1-2" / "members" / "b";
  std::filesystem::create_directories(other);
  write_member_ended(other, outcome::Settled{}, std::nullopt);
  auto run = cancel(store, {"demo-1-2", "a", false});
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_EQ(run.out, "demo-1-2: cancelled member a\n");
  EXPECT_TRUE(signal_present(store.runs() / "demo-1-2" / "signals" / "a.stop"));
}

TEST(ScheduleSignals, TriggerAndResetWriteTheirFiles) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  auto trigger = signal(store, "demo-1-2", "a", ScheduleSignal::Trigger);
  ASSERT_TRUE(trigger.result) << trigger.error();
  EXPECT_EQ(trigger.out, "demo-1-2: a trigger\n");
  auto reset = signal(store, "demo-1-2", "b", ScheduleSignal::Reset);
  ASSERT_TRUE(reset.result) << reset.error();
  EXPECT_EQ(reset.out, "demo-1-2: b reset\n");
  const auto signals = store.runs() / "demo-1-2" / "signals";
  EXPECT_EQ(read_file_text(signals / "a.trigger"), "trigger");
  EXPECT_EQ(read_file_text(signals / "b.reset"), "reset");
}

TEST(ScheduleSignals, RefusalsComeInTheirOrder) {
  RunStore store;
  store.add_run("demo-1-2", 1);
  EXPECT_NE(signal(store, "BAD", "a/b", ScheduleSignal::Trigger).error().find("member \"a/b\":"),
            std::string::npos);
  EXPECT_NE(
      signal(store, "BAD", "a", ScheduleSignal::Trigger).error().find("\"BAD\" is not a run id"),
      std::string::npos);
  EXPECT_EQ(signal(store, "demo-1-2", "z", ScheduleSignal::Reset).error(),
            "invalid config: run \"demo-1-2\" has no member \"z\"; it has a, b");
  EXPECT_EQ(signal(store, "demo-9-9", "a", ScheduleSignal::Reset).error(),
            "invalid config: no run \"demo-9-9\" under " + store.runs().string() +
                ": record.json: No such file or directory (os error 2)");
  EXPECT_TRUE(std::filesystem::is_empty(store.runs() / "demo-1-2" / "signals"));
}

// A trigger or reset that no clock would ever take is refused, with the reason, and leaves no
// file: the run has ended or is abandoned, the run or the member was cancelled, the member has
// no schedule, or its schedule is not resettable.
TEST(ScheduleSignals, NothingIsWrittenWhereNoClockWouldTakeIt) {
  const auto trigger = ScheduleSignal::Trigger;
  const auto reset = ScheduleSignal::Reset;
  const std::string run = "run \"demo-1-2\"";
  const auto member = [&](const char* name) {
    return fmt::format("member \"{}\" of {}", name, run);
  };
  struct Case {
    std::string name;
    std::function<void(const RunStore&, Record&)> setup;
    std::string member;
    ScheduleSignal kind;
    std::string error;  // empty: written
  };
  const auto none = [](const RunStore&, Record&) {};
  const auto ended = [](const RunStore&, Record& record) { record.exit_code = 0; };
  const auto abandoned = [](const RunStore& store, Record&) {
    base::testing::write_file_text(store.runs() / "demo-1-2" / "owner.lock", "1 1\n");
  };
  // The member's `ended` file, as the run leaves it once the member's clock is gone.
  const auto ended_as = [](const char* name, MemberOutcome outcome,
                           std::optional<std::string_view> cause) {
    return [=](const RunStore& store, Record&) {
      const auto dir = store.runs() / "demo-1-2" / "members" / name;
      std::filesystem::create_directories(dir);
      write_member_ended(dir, outcome, cause);
    };
  };
  const auto stopped = [](const char* file) {
    return [file](const RunStore& store, Record&) {
      base::testing::write_file_text(store.runs() / "demo-1-2" / "signals" / file, "stop");
    };
  };
  const std::vector<Case> cases = {
      {"resettable", none, "a", trigger, ""},
      {"resettable", none, "a", reset, ""},
      {"fixed", none, "c", trigger, ""},
      {"fixed", none, "c", reset,
       member("c") + " has a schedule that is not resettable; a reset would change nothing"},
      {"unscheduled", none, "b", trigger,
       member("b") + " has no schedule; it has no clock to trigger"},
      {"unscheduled", none, "b", reset, member("b") + " has no schedule; it has no clock to reset"},
      {"ended", ended, "a", trigger,
       run + " has ended (exit 0); no clock of it is left to trigger"},
      {"abandoned", abandoned, "a", reset,
       run + " is abandoned (its owner is gone); no clock of it is left to reset"},
      {"run cancelled", stopped("stop"), "a", trigger,
       run + " was cancelled; no clock of it is left to trigger"},
      {"member cancelled", stopped("a.stop"), "a", reset,
       member("a") + " was cancelled; it has no clock left to reset"},
      {"other member cancelled", stopped("c.stop"), "a", trigger, ""},
      // A member whose clock is gone for the rest of the run (its firing died, or its
      // conversation ended) says how it ended.
      {"member died", ended_as("a", outcome::Died{LivenessRule::ProviderFailure}, "timeout"), "a",
       trigger,
       member("a") +
           " has ended: died (provider-failure), cause timeout; it has no clock left to trigger"},
      {"member settled", ended_as("c", outcome::Settled{}, std::nullopt), "c", reset,
       member("c") + " has ended: settled; it has no clock left to reset"},
      {"other member died", ended_as("c", outcome::Died{LivenessRule::Activity}, "cancelled"), "a",
       trigger, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.member + " " + std::string(schedule_signal_word(c.kind)));
    RunStore store;
    Record record = store.add_run("demo-1-2", 1, {"a", "b", "c"});
    record.schedules = {{"a", RecordedSchedule{60, true}}, {"c", RecordedSchedule{60, false}}};
    c.setup(store, record);
    ASSERT_TRUE(write_run_record(store.runs() / "demo-1-2", record));
    auto sent = signal(store, "demo-1-2", c.member, c.kind);
    const auto file = schedule_signal_path(store.runs() / "demo-1-2" / "signals", c.member, c.kind);
    if (c.error.empty()) {
      EXPECT_TRUE(sent.result) << sent.error();
      EXPECT_TRUE(signal_present(file));
    } else {
      EXPECT_EQ(sent.error(), "invalid config: " + c.error);
      EXPECT_EQ(sent.out, "");
      EXPECT_FALSE(signal_present(file));
    }
  }
}

// A run store that will not take a signal file (here: something other than a file or a folder
// stands where one must go) is the store's failure, exit 1, told in the write's own words: the
// command line named a run that is there.
TEST(SignalFiles, AStoreThatWillNotTakeTheSignalFailsInItsOwnWords) {
  struct Case {
    std::string name;
    std::function<VerbRun(const RunStore&)> send;
    std::string blocked;  // below the run directory: a folder where the file must go, or a file
                          // where the signals folder must go
    std::string error;    // after the run directory's path
  };
  const std::vector<Case> cases = {
      {"cancel",
       [](const RunStore& s) {
         return cancel(s, {"demo-1-2", std::nullopt, false});
       },
       // The run is then stopped through its process instead, when that is proven to be the
       // run's own; this one has none.
       "signals/stop/x",
       "cannot write {}/signals/stop: Is a directory (os error 21); the run was not stopped "
       "through its process: it has no readable owner.lock"},
      {"cancel member",
       [](const RunStore& s) {
         return cancel(s, {"demo-1-2", "a", true});
       },
       // With --kill the member's processes are ended first, and the failure says so; the
       // member is stopped through the run's process first when that is proven to be the run's
       // own, and this one has none.
       "signals",
       "cannot create {}/signals: Not a directory (os error 20); the stop is not recorded, but the "
       "processes started under member a were ended all the same: 0 process(es) signalled; "
       "member a was not stopped through the run's process: it has no readable owner.lock"},
      {"trigger",
       [](const RunStore& s) { return signal(s, "demo-1-2", "a", ScheduleSignal::Trigger); },
       "signals/a.trigger/x", "cannot write {}/signals/a.trigger: Is a directory (os error 21)"},
      {"reset-timer",
       [](const RunStore& s) { return signal(s, "demo-1-2", "b", ScheduleSignal::Reset); },
       "signals", "cannot create {}/signals: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunStore store;
    store.add_run("demo-1-2", 1);
    const auto run_dir = store.runs() / "demo-1-2";
    std::filesystem::remove_all(run_dir / "signals");
    if (c.blocked == "signals") {
      base::testing::write_file_text(run_dir / "signals", "");
    } else {
      std::filesystem::create_directories(run_dir / c.blocked);
    }
    const auto sent = c.send(store);
    ASSERT_FALSE(sent.result);
    EXPECT_EQ(sent.result.error().exit_status(), 1);
    EXPECT_EQ(sent.error(), fmt::format(fmt::runtime(c.error), run_dir.string()));
    EXPECT_EQ(sent.out, "");
  }
}

// The reader's side of the stop files: only existence counts, and they stay.
TEST(SignalFiles, StopFilesCountByTheirExistence) {
  base::testing::TempDir dir;
  const auto signals = dir.path() / "signals";
  ASSERT_TRUE(ensure_signals_dir(signals));
  EXPECT_FALSE(stop_requested(signals, "a"));
  ASSERT_TRUE(write_signal_file(member_stop_path(signals, "a"), "stop"));
  EXPECT_TRUE(stop_requested(signals, "a"));
  EXPECT_FALSE(stop_requested(signals, "b"));
  std::filesystem::create_directory(signals / "stop");  // a directory of the name counts too
  EXPECT_TRUE(stop_requested(signals, "b"));
  EXPECT_TRUE(stop_requested(signals, "b"));

  EXPECT_FALSE(quiescent_present(signals));
}

}  // namespace
}  // namespace tessaloom
