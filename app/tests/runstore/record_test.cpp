/*
 * Checks record.json, the lasting description of a run, from the exact text written to the exact
 * message for text that cannot be read. settled_record supplies a filled-in record, which the
 * tests use whole or strip down to reach the other forms. Reading is lenient towards older and
 * later builds, through defaults, nulls and unknown keys, but strict about types, missing required
 * keys and a schema version above 3. Most tests work on strings through render_run_record and
 * parse_run_record; the others go through a directory.
 */
#include <gtest/gtest.h>

#include "app/runstore/record.hpp"
#include "app/runstore/record_store.hpp"
#include "app/tests/runstore/runstore_fixture.hpp"

namespace tessaloom {
namespace {

using base::testing::read_file_text;
using base::testing::TempDir;
using base::testing::write_file_text;

// The members are added as b, a, c, while the written form lists a, b, c, so the expected text
// also shows that they are sorted. No schedules are set, and that key is therefore missing from
// the text.
Record settled_record() {
  Record record;
  record.run_id = RunId{"demo-1700000000000-42"};
  record.graph = "g.yaml";
  record.name = "Demo";
  record.started_ms = 1700000000000;
  record.finished_ms = 1700000001000;
  record.exit_code = 1;
  record.members["b"] = outcome::Died{LivenessRule::Heartbeat};
  record.members["a"] = outcome::Settled{};
  // The dereference relies on "b" being a valid dependency name; with an invalid one there would
  // be no value to take.
  record.members["c"] = *new_skipped_outcome({"b"});
  record.declared_members = {"a", "b", "c"};
  record.refs = {ResolvedRef{"g.yaml", std::string(64, 'a'), 12}};
  record.events_path = "/runs/demo-1700000000000-42/events.jsonl";
  return record;
}

TEST(RunRecord, WritesThePrettyFormAndReadsItBack) {
  TempDir dir;
  const Record record = settled_record();
  ASSERT_TRUE(write_run_record(dir.path(), record));
  // The layout is two-space indentation with no newline after the last brace. Version 3 is written
  // although settled_record does not set it.
  EXPECT_EQ(read_file_text(dir.path() / "record.json"),
            "{\n"
            "  \"schema_version\": 3,\n"
            "  \"run_id\": \"demo-1700000000000-42\",\n"
            "  \"graph\": \"g.yaml\",\n"
            "  \"name\": \"Demo\",\n"
            "  \"started_ms\": 1700000000000,\n"
            "  \"finished_ms\": 1700000001000,\n"
            "  \"exit_code\": 1,\n"
            "  \"members\": {\n"
            "    \"a\": \"settled\",\n"
            "    \"b\": \"died (heartbeat)\",\n"
            "    \"c\": \"skipped (b)\"\n"
            "  },\n"
            "  \"declared_members\": [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "    \"c\"\n"
            "  ],\n"
            "  \"refs\": [\n"
            "    {\n"
            "      \"origin\": \"g.yaml\",\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"bytes\": 12\n"
                "    }\n"
                "  ],\n"
                "  \"events_path\": \"/runs/demo-1700000000000-42/events.jsonl\"\n"
                "}");
  auto back = read_run_record(dir.path());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
  // Replaced whole: nothing but the record is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Shows the record as it stands at the start of a run. An unset finish time or exit code is left
// out, but empty members and refs are still written, as {} and [].
TEST(RunRecord, FirstWritingHasNoFinishButKeepsDeclaredMembers) {
  Record record = settled_record();
  record.finished_ms.reset();
  record.exit_code.reset();
  record.members.clear();
  record.refs.clear();
  const std::string text = render_run_record(record);
  EXPECT_EQ(text.find("finished_ms"), std::string::npos);
  EXPECT_EQ(text.find("exit_code"), std::string::npos);
  EXPECT_NE(text.find("\"members\": {},"), std::string::npos);
  EXPECT_NE(text.find("\"refs\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"declared_members\""), std::string::npos);
  // Unlike members and refs, an empty declared_members is left out altogether.
  record.declared_members.clear();
  EXPECT_EQ(render_run_record(record).find("declared_members"), std::string::npos);
}

// Which members have a clock, kept for the verbs that steer one: written as the run knew it, even
// when no member has one, and absent (not known) in records written before it was kept.
TEST(RunRecord, SchedulesAreKeptWhenKnown) {
  Record record = settled_record();
  record.schedules = {{"a", RecordedSchedule{600, true}}};
  const std::string text = render_run_record(record);
  // The fragment ends with the refs key, which also fixes the place of schedules directly before
  // it.
  EXPECT_NE(text.find("  \"schedules\": {\n    \"a\": {\n      \"every\": 600,\n"
                      "      \"resettable\": true\n    }\n  },\n  \"refs\""),
            std::string::npos)
      << text;
  auto back = parse_run_record(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);

  // emplace() makes the map present but empty, which means that no member has a clock. It must not
  // come back as unset, which means that the schedules are not known.
  record.schedules.emplace();
  back = parse_run_record(render_run_record(record));
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->schedules.has_value());
  EXPECT_TRUE(back->schedules->empty());

  // Holds the five required keys without braces, so each case can add its own keys before or after
  // them.
  const std::string base =
      R"("run_id":"r-1-2","graph":"g","name":"n","started_ms":5,"events_path":"/e")";
  back = parse_run_record("{" + base + "}");
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->schedules.has_value());
  // Keys a later build may add inside a schedule are passed over; a wrong type is refused.
  back = parse_run_record("{" + base + R"(,"schedules":{"w":{"every":5,"jitter":1}}})");
  ASSERT_TRUE(back) << back.error();
  // The text gives no resettable, and it is read as false.
  EXPECT_EQ(back->schedules->at("w"), (RecordedSchedule{5, false}));
  back = parse_run_record("{" + base + R"(,"schedules":{"w":{"resettable":"yes"}}})");
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().find("invalid type: string \"yes\", expected a boolean"),
            std::string::npos)
      << back.error();
}

// The five keys with simple values are required; the rest have defaults. A missing version is read
// as 1, not as the current 3, and the unknown key "later" is passed over.
TEST(RunRecord, ReadsTheSmallestRecordWithDefaults) {
  auto record = parse_run_record(
      R"({"run_id":"r-1-2","graph":"g","name":"n","started_ms":5,"events_path":"/e","later":[1]})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->schema_version, 1u);
  EXPECT_FALSE(record->finished_ms);
  EXPECT_FALSE(record->exit_code);
  EXPECT_TRUE(record->members.empty());
  EXPECT_TRUE(record->declared_members.empty());
  EXPECT_TRUE(record->refs.empty());
  EXPECT_EQ(record->events_path, "/e");
}

TEST(RunRecord, ReadsVersionsUpToThreeAndNullsAsAbsent) {
  const std::string base =
      R"("run_id":"r-1-2","graph":"g","name":"n","started_ms":5,"events_path":"/e")";
  // Version 0 is accepted here, though the control record's reader refuses it.
  for (const char* version : {"0", "1", "2", "3"}) {
    auto record =
        parse_run_record("{\"schema_version\":" + std::string(version) + "," + base + "}");
    ASSERT_TRUE(record) << version << ": " << record.error();
  }
  // The raw string uses the delimiter j because the text "died (heartbeat)" contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  auto record = parse_run_record(
      "{" + base +
      R"j(,"exit_code":null,"finished_ms":null,"members":{"x":"died (heartbeat)","x":"settled"}})j");
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(record->exit_code);
  EXPECT_FALSE(record->finished_ms);
  // A repeated member name is settled by taking the last one, while a repeated top-level key such
  // as run_id is refused in the next test.
  EXPECT_EQ(record->members.at("x"), MemberOutcome(outcome::Settled{}));  // the later one wins
}

TEST(RunRecord, RefusesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string base = R"("graph":"g","name":"n","started_ms":5,"events_path":"/e")";
  const Case cases[] = {
      {R"({"schema_version":4,"run_id":"r-1-2",)" + base + "}",
       "record schema version 4 is newer than this build reads (3); the run was recorded by a "
       "later tessaloom at line 1 column 19"},
      {R"({"schema_version":"3","run_id":"r-1-2",)" + base + "}",
       "invalid type: string \"3\", expected u32 at line 1 column 21"},
      {R"({"run_id":"R-1-2",)" + base + "}",
       "invalid config: \"R-1-2\" is not a run id: a run id is lowercase letters, digits, and "
       "hyphens, and this one would name a path outside the run store at line 1 column 17"},
      {"{\"run_id\":\"r-1-2\",\n\"members\":{\"a\":\"done\"}," + base + "}",
       "\"done\" is not an outcome this build records at line 2 column 21"},
      {R"({"run_id":"r-1-2","run_id":"r-1-2",)" + base + "}",
       "duplicate field `run_id` at line 1 column 26"},
      {R"({"run_id":"r-1-2","graph":"g"})", "missing field `name` at line 1 column 30"},
      {R"({"run_id":"r-1-2","refs":[{"origin":"o","sha256":"s"}],)" + base + "}",
       "missing field `bytes` at line 1 column 53"},
      {R"({"run_id":"r-1-2",)" + base + "} x", "trailing characters at line 1 column 77"},
      {R"({"run_id":"r-1-2","gra)", "EOF while parsing a string at line 1 column 23"},
      {"[]", "invalid type: sequence, expected struct Record at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto record = parse_run_record(c.text);
    ASSERT_FALSE(record) << c.text;
    EXPECT_EQ(record.error(), c.reason) << c.text;
  }
}

// The reader returns the bare system text; load_run_record is what puts the run, the store and the
// file name in front of it.
TEST(RunRecord, AMissingFileGivesTheSystemText) {
  TempDir dir;
  auto record = read_run_record(dir.path() / "none");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), "No such file or directory (os error 2)");
}

// A record the store will not take is the run's failure (exit 1), told with the path and the
// system's words; nothing of the configuration is at fault.
TEST(RunRecord, AnUnwritableRunDirectoryIsRefusedWithThePath) {
  TempDir dir;
  // A plain file stands where the run directory should be, so creating anything below it fails
  // with error 20. This holds for the root user too, whom file permissions would not stop.
  write_file_text(dir.path() / "file", "x");
  auto written = write_run_record(dir.path() / "file", settled_record());
  ASSERT_FALSE(written);
  EXPECT_EQ(fmt_app_error(written.error()), "cannot write " +
                                                (dir.path() / "file" / "record.json").string() +
                                                ": Not a directory (os error 20)");
  EXPECT_FALSE(written.error().is_config());
  EXPECT_EQ(written.error().exit_status(), 1);
}

}  // namespace
}  // namespace tessaloom
