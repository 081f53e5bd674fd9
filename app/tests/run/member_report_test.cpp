#include "app/run/member_report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/run/heartbeat_writer.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/fs/os_error.hpp"
#include "base/json/json.hpp"
#include "base/testing/eventually.hpp"

namespace tessaloom {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  EventEmitter emitter;
  Captured() {
    emitter = new_event_emitter(
        "demo-1-2", TeeWriter(std::nullopt, std::make_unique<testing::MemoryWriter>(out)),
        quillmere::SecretValues{});
    emitter.labels.member = "a";
  }
  base::Json last() const { return testing::read_json_lines(*out).back(); }
};

TEST(MemberReport, WritesTheReportWholeAndPublishesItsVerdicts) {
  base::testing::TempDir dir;
  Captured events;
  base::Json report = base::Json::object();
  report["completion_reason"] = "done";
  report["verdicts"] = base::Json::array({true});
  auto outcome = write_member_report(events.emitter, report, true, dir.path());
  EXPECT_TRUE(is_settled(outcome));
  const std::string written = base::testing::read_file_text(dir.path() / "report.json");
  EXPECT_EQ(written, R"({"completion_reason":"done","verdicts":[true]})");
  const auto envelope = events.last();
  EXPECT_EQ(envelope["kind"], "member-settled");
  EXPECT_EQ(envelope["payload"].dump(),
            fmt::format(R"({{"completed":true,"verdict":[true],"completion_reason":"done",)"
                        R"("report_path":"{}"}})",
                        (dir.path() / "report.json").string()));
  EXPECT_EQ(
      envelope["artifacts"].dump(),
      fmt::format(R"([{{"id":"report-demo-1-2","kind":"report","bytes":{}}}])", written.size()));
  // No temporary file is left beside the report.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(MemberReport, NonObjectReportsAndFailedWritesStillSettleByTheFlag) {
  base::testing::TempDir dir;
  Captured events;
  auto outcome = write_member_report(events.emitter, base::Json("plain"), false, dir.path());
  EXPECT_EQ(outcome, EngineOutcome(engine_outcome::Incomplete{}));
  EXPECT_EQ(base::testing::read_file_text(dir.path() / "report.json"), R"("plain")");
  EXPECT_EQ(events.last()["payload"]["verdict"].dump(), "[]");
  EXPECT_TRUE(events.last()["payload"]["completion_reason"].is_null());

  const auto missing = dir.path() / "no" / "such" / "dir";
  outcome = write_member_report(events.emitter, base::Json::object(), true, missing);
  EXPECT_TRUE(is_settled(outcome));
  EXPECT_TRUE(events.last()["payload"]["report_path"].is_null());
  EXPECT_EQ(events.last()["artifacts"][0]["bytes"], 2);
}

// Member "a"'s emitter into `out`, redacting the secret "hunter2hunter2".
EventEmitter member_emitter_redacting_hunter2(const std::shared_ptr<std::string>& out) {
  EventEmitter emitter = new_event_emitter(
      "demo-1-2", TeeWriter(std::nullopt, std::make_unique<testing::MemoryWriter>(out)),
      quillmere::SecretValues({"hunter2hunter2"}));
  emitter.labels.member = "a";
  return emitter;
}

// A report given in pieces (each ending between two tokens) is redacted and written piece by
// piece into the same bytes as the whole text: string values redacted, keys and numbers as they
// were written, and no verdicts or completion reason to publish. Where report.json cannot be
// written, the artifact still counts the report's bytes and the settled event names no path.
TEST(MemberReport, AReportTextGivenInPiecesIsWrittenAsTheWholeText) {
  base::testing::TempDir dir;
  auto out = std::make_shared<std::string>();
  const EventEmitter emitter = member_emitter_redacting_hunter2(out);
  const std::vector<std::string> pieces = {R"({"events":[{"out":"hunter2hunter2"},)",
                                           R"({"out":"x \"hunter2hunter2\""},)",
                                           R"({"hunter2hunter2":"y"}],"n":1.50})"};
  const auto give = [&](const auto& take) {
    for (const std::string& piece : pieces) take(piece);
  };
  const std::string expected =
      R"({"events":[{"out":"[redacted]"},{"out":"x \"[redacted]\""},{"hunter2hunter2":"y"}],"n":1.50})";

  EXPECT_TRUE(is_settled(write_settled_report_text(emitter, give, dir.path())));
  const std::string written = base::testing::read_file_text(dir.path() / "report.json");
  EXPECT_EQ(written, expected);
  auto envelope = testing::read_json_lines(*out).back();
  EXPECT_EQ(envelope["kind"], "member-settled");
  EXPECT_EQ(envelope["payload"]["verdict"].dump(), "[]");
  EXPECT_TRUE(envelope["payload"]["completion_reason"].is_null());
  EXPECT_EQ(envelope["artifacts"][0]["bytes"], expected.size());
  EXPECT_EQ(envelope["payload"]["report_path"], base::path_text(dir.path() / "report.json"));

  EXPECT_TRUE(is_settled(write_settled_report_text(emitter, give, dir.path() / "no" / "dir")));
  envelope = testing::read_json_lines(*out).back();
  EXPECT_TRUE(envelope["payload"]["report_path"].is_null());
  EXPECT_EQ(envelope["artifacts"][0]["bytes"], expected.size());
}

// A numbered run's report (a firing's, a launch's) is one serialisation written to its own file
// and to report.json. A file that cannot be written is said on stderr with its cause and where
// the report is kept instead, fails the run, and loses nothing the other file holds: the event
// names whichever file holds the report, and the report is lost only when neither does.
TEST(MemberReport, ANumberedRunsReportIsOneTextInEachPlaceAndOneFailedFileLosesNothing) {
  struct Case {
    const char* name;
    NumberedRun run;
    const char* blocked;          // a folder in the way of this file under the member's directory
    const char* named;            // the file member-settled names, relative; empty for none
    std::vector<const char*> holding;  // the files that hold the report
    const char* said;             // what stderr says, in part; empty for nothing
  };
  const Case cases[] = {
      {"both", {NumberedRun::Kind::firing, 2}, "", "firings/2/report.json",
       {"firings/2/report.json", "report.json"}, ""},
      {"a launch", {NumberedRun::Kind::launch, 3}, "", "launches/3/report.json",
       {"launches/3/report.json", "report.json"}, ""},
      {"report.json refused", {NumberedRun::Kind::launch, 1}, "report.json",
       "launches/1/report.json", {"launches/1/report.json"},
       "/report.json: Is a directory (os error 21); it still holds an earlier report, while this "
       "launch's report is kept in "},
      {"the run's own refused", {NumberedRun::Kind::firing, 4}, "firings/4/report.json",
       "report.json", {"report.json"},
       "/firings/4/report.json: Is a directory (os error 21); this firing's report is kept only "
       "in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    if (*c.blocked != '\0') std::filesystem::create_directories(dir.path() / c.blocked);
    auto out = std::make_shared<std::string>();
    const EventEmitter emitter = member_emitter_redacting_hunter2(out);
    std::size_t produced = 0;
    const auto give = [&](const auto& take) {
      ++produced;
      take(R"({"out":"hunter2hunter2",)");
      take(R"("n":1})");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(is_settled(write_settled_report_text(emitter, give, dir.path(), {}, c.run)));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(produced, 1u);
    for (const char* file : c.holding) {
      EXPECT_EQ(base::testing::read_file_text(dir.path() / file), R"({"out":"[redacted]","n":1})")
          << file;
    }
    const auto envelope = testing::read_json_lines(*out).back();
    EXPECT_EQ(envelope["payload"]["report_path"], base::path_text(dir.path() / c.named));
    EXPECT_EQ(emitter.sink->file_lost.load(), *c.said != '\0');
    if (*c.said == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
      EXPECT_EQ(said.find("lost"), std::string::npos) << said;
    }
  }

  // Neither file: the report is lost, and both files are named.
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "report.json");
  std::filesystem::create_directories(dir.path() / "launches" / "2" / "report.json");
  Captured events;
  ::testing::internal::CaptureStderr();
  write_member_report(events.emitter, base::Json::object(), true, dir.path(),
                      NumberedRun{NumberedRun::Kind::launch, 2});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(events.last()["payload"]["report_path"].is_null());
  EXPECT_NE(said.find("launches/2/report.json: Is a directory"), std::string::npos) << said;
  EXPECT_NE(said.find("the member's report is lost, so the run fails"), std::string::npos) << said;
}

TEST(HeartbeatWriter, BeatsAtOnceAndNeverAfterItIsDropped) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "member.heartbeat";
  // An earlier run's longer count: the beat rewrites the file in place and must not leave its
  // tail behind.
  base::testing::write_file_text(path, "123456789012");
  const auto start = std::chrono::steady_clock::now() - 1500ms;
  {
    auto writer = spawn_heartbeat_writer(dir.path(), start);
    ASSERT_TRUE(writer->running());
    // The file is rewritten in place, so a read can meet it empty or still old: readers retry.
    std::string text;
    ASSERT_TRUE(base::testing::eventually([&] {
      text = base::testing::read_file_text(path);
      return !text.empty() && text != "123456789012";
    }));
    const auto read_at = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    // The milliseconds since the start at the beat: no fewer than before the writer, no more
    // than when the file was read.
    const auto beat = std::stoull(text);
    EXPECT_GE(beat, 1500u);
    EXPECT_LE(beat, static_cast<unsigned long long>(read_at.count()));
    EXPECT_GE(writer->last_beat(), 1500u);
    // Later beats overwrite the file in place; one removed behind the writer comes back.
    std::filesystem::remove(path);
    std::string again;
    ASSERT_TRUE(base::testing::eventually([&] {
      if (std::filesystem::exists(path)) again = base::testing::read_file_text(path);
      return !again.empty();
    })) << "the heartbeat file did not come back";
    EXPECT_EQ(again.find_first_not_of("0123456789"), std::string::npos) << again;
    EXPECT_GT(std::stoull(again), beat);
  }
  std::filesystem::remove(path);
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tessaloom
