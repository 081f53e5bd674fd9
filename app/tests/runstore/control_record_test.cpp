/*
 * Checks how a member's control.json is written and read back, byte for byte and message by
 * message. The tests call write_turn_control and read_turn_control on a directory that belongs to
 * the fixture, and use put and file_text to go round one side or the other: put plants text for
 * the reader, file_text shows what the writer left. A failed write is seen in the file's contents,
 * while a failed read gives one of three fixed texts: no usable record, a malformed record, or an
 * unknown schema version.
 */
#include "app/runstore/control_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include "base/testing/temp_dir.hpp"

namespace tessaloom {
namespace {

namespace fs = std::filesystem;

// googletest builds a new object of this class for each test, so temp_ and dir_ are not shared
// between tests. Within one test the directory stays the same, and the loops below write over the
// same control.json.
class ControlRecordTest : public ::testing::Test {
 protected:
  // The check sits here because a fatal assertion needs a void function and cannot stand in a
  // constructor. If it fails, googletest skips the test body.
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
  }
  base::testing::TempDir temp_{"tessaloom-control-test"};

  // Truncating lets a loop plant one text after another. The stream is a temporary, so it is
  // flushed and closed by the end of the statement, before the reader opens the file.
  void put(const std::string& text) {
    std::ofstream(dir_ / "control.json", std::ios::binary | std::ios::trunc) << text;
  }
  // A missing file gives an empty string, so a record that was deleted would differ from the text
  // saved before.
  std::string file_text() {
    std::ifstream in(dir_ / "control.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path_text() const { return (dir_ / "control.json").string(); }

  fs::path dir_;
};

// The expected text fixes key order and spacing. An absent session_dir or notes is left out of the
// text, not written as null.
TEST_F(ControlRecordTest, WritesTheFixedCompactFormAndReadsItBack) {
  struct Case {
    const char* name;
    Turn turn;
    std::optional<fs::path> notes;
    std::string expected;
  };
  const Case cases[] = {
      {"start record: no session_dir, no notes",
       turn::BetweenTurns{Address{"run-1-2-critic-skill", std::nullopt, "/work/tree"}},
       std::nullopt,
       R"({"schema_version":3,"turn":{"state":"between_turns","address":{"session":"run-1-2-critic-skill","cwd":"/work/tree"}}})"},
      {"a running turn", turn::Open{Address{"run-1-2-critic-skill", std::nullopt, "/work/tree"}},
       std::nullopt,
       R"({"schema_version":3,"turn":{"state":"open","address":{"session":"run-1-2-critic-skill","cwd":"/work/tree"}}})"},
      {"final record with session_dir and notes",
       turn::Open{Address{"s", fs::path("/state/sessions"), "/w"}},
       fs::path("/runs/r/members/m/notes"),
       R"({"schema_version":3,"turn":{"state":"open","address":{"session":"s","session_dir":"/state/sessions","cwd":"/w"}},"notes":"/runs/r/members/m/notes"})"},
      {"unavailable", turn::Unavailable{"this member's report named no controllable turn"},
       std::nullopt,
       R"({"schema_version":3,"turn":{"state":"unavailable","reason":"this member's report named no controllable turn"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The passes share one directory, so from the second case on the write must also replace the
    // record before it.
    write_turn_control(dir_, c.turn, c.notes);
    EXPECT_EQ(file_text(), c.expected);
    auto back = read_turn_control(dir_);
    ASSERT_TRUE(back) << back.error();
    // The caller passes no version; 3 is what the writer stamps on the record.
    EXPECT_EQ(*back, (TurnControlRecord{3, c.turn, c.notes}));
  }
  // Replaced whole through a temporary name: nothing but the record is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The bytes 0xff and 0xfe cannot occur in UTF-8, so JSON text cannot hold these paths. The writer
// has to find that out before it replaces the file. Both the address's cwd and the notes path are
// tried.
TEST_F(ControlRecordTest, WriteOfAPathThatIsNotUtf8LeavesTheOldRecord) {
  write_turn_control(dir_, turn::Unavailable{"before"}, std::nullopt);
  const std::string before = file_text();
  write_turn_control(dir_, turn::Open{Address{"s", std::nullopt, fs::path("/w/\xff")}},
                     std::nullopt);
  EXPECT_EQ(file_text(), before);
  write_turn_control(dir_, turn::Unavailable{"r"}, fs::path("/n/\xfe"));
  EXPECT_EQ(file_text(), before);
}

// The writer does not create the directory it is given, and the caller gets no exception.
TEST_F(ControlRecordTest, WriteIntoAMissingDirectoryIsSilent) {
  write_turn_control(dir_ / "absent", turn::Unavailable{"r"}, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
}

// A null session_dir or notes reads the same as a missing key. The record keeps the version it was
// written with: 1 stays 1 and is not raised to 3.
TEST_F(ControlRecordTest, ReadsVersionOneNullsAndFreeKeyOrder) {
  put(R"(  {"turn":{"address":{"cwd":"/w","session_dir":null,"session":"s"},"state":"open"},
        "notes":null,"schema_version":1}
  )");
  auto record = read_turn_control(dir_);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record,
            (TurnControlRecord{1, turn::Open{Address{"s", std::nullopt, "/w"}}, std::nullopt}));
}

TEST_F(ControlRecordTest, AMissingFileIsTheFirstText) {
  auto record = read_turn_control(dir_);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(),
            "this member opened no controllable turn: only a two-party member's agent side "
            "does, and this run recorded none for it");
  // A file that is not UTF-8 is answered as if there were no record. An empty file, which is valid
  // text, gets the malformed-record message in the next test.
  put("\xff\xfe");
  EXPECT_EQ(read_turn_control(dir_).error(), record.error());
}

TEST_F(ControlRecordTest, AFileOutsideTheReadFormIsTheSecondText) {
  const std::string prefix =
      "the turn-control record at " + path_text() + " is not one this build can read (";
  // The list covers broken JSON, missing keys, a repeated key, trailing data, a field that belongs
  // to another state, and unknown keys. Unknown keys are refused here at each level tried, whereas
  // record.json passes over them.
  const char* cases[] = {
      "",
      R"({"schema_version":2,"turn":{"state":"open","address":{"session":"s","cwd":"/w"}})",
      R"({"turn":{"state":"unavailable","reason":"r"}})",
      R"({"schema_version":2,"turn":{"state":"unavailable","reason":"r"},"extra":1})",
      R"({"schema_version":3,"turn":{"state":"unavailable","reason":"r"},"extra":1})",
      R"({"schema_version":3,"turn":{"state":"between_turns","reason":"r"}})",
      R"({"schema_version":2,"turn":{"state":"open","address":{"session":"s","cwd":"/w","port":1}}})",
      R"({"schema_version":2,"turn":{"state":"closed","reason":"r"}})",
      R"({"schema_version":2,"turn":{"state":"unavailable","reason":"r","address":{"session":"s","cwd":"/w"}}})",
      R"({"schema_version":2,"turn":{"state":"open","address":{"session":"s"}}})",
      R"({"schema_version":2,"turn":{"reason":"r"}})",
      R"({"schema_version":2,"schema_version":2,"turn":{"state":"unavailable","reason":"r"}})",
      R"({"schema_version":2,"turn":{"state":"unavailable","reason":"r"}} {})",
      R"({"schema_version":-1,"turn":{"state":"unavailable","reason":"r"}})",
      R"([2,{"state":"unavailable","reason":"r"}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    put(text);
    auto record = read_turn_control(dir_);
    ASSERT_FALSE(record);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix. The reason inside the parentheses is left open.
    EXPECT_EQ(record.error().rfind(prefix, 0), 0u) << record.error();
    EXPECT_EQ(record.error().back(), ')');
  }
}

TEST_F(ControlRecordTest, AnUnknownVersionIsTheThirdTextNamingBothVersions) {
  // 0 and 4 lie just outside the accepted range of 1 to 3. 70000 does not fit in 16 bits: cut down
  // it would be 4464, and the message must still say 70000. A negative version is a malformed
  // record instead, as the test above shows.
  for (int version : {0, 4, 70000}) {
    SCOPED_TRACE(version);
    put(R"({"schema_version":)" + std::to_string(version) +
        R"(,"turn":{"state":"unavailable","reason":"r"}})");
    auto record = read_turn_control(dir_);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), "the turn-control record at " + path_text() +
                                  " names schema version " + std::to_string(version) +
                                  ", and this build reads 1 to 3");
  }
}

}  // namespace
}  // namespace tessaloom
