/*
 * Checks the spool's file protocol against real files in a scratch directory. An offer's state is
 * carried by its file name: the id followed by .offer.json, .taken.json or .answer.json. The tests
 * plant files in one of these states, call the spool function, then compare the names left behind
 * and the exact bytes written. Closing takes the pending offers through to closed answers and
 * leaves closed.json for the spool as a whole.
 */
#include "bus/spool/spool_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bus/tests/bus_test_support.hpp"

namespace quillmere {
namespace {

using bus_test::slurp;
using bus_test::spit;

class SpoolFiles : public bus_test::ScratchTest {
 protected:
  // Follows symbolic links, so a link whose target is gone counts as absent.
  bool exists(std::string_view name) const { return std::filesystem::exists(dir_ / name); }
};

// The id is what precedes ".offer.json", so the bare suffix yields an empty id, while "offer.json"
// lacks the leading dot and is skipped. Upper case sorts first because 'B' is 0x42 and 'a' is
// 0x61. The name starting with byte 0xff, which is never valid UTF-8, is left out.
TEST_F(SpoolFiles, ListsOfferIdsInByteOrderAndNothingElse) {
  for (const char* name : {"b.offer.json", "a.offer.json", "a.offer.json.tmp", ".offer.json",
                           "B.offer.json", "c.taken.json", "offer.json", "\xff.offer.json"}) {
    spit(dir_ / name, "{}");
  }
  std::filesystem::create_directory(dir_ / "d.offer.json");  // the kind of entry is not looked at
  EXPECT_EQ(list_pending_offers(dir_), (std::vector<std::string>{"", "B", "a", "b", "d"}));
  EXPECT_TRUE(list_pending_offers(dir_ / "missing").empty());
}

TEST_F(SpoolFiles, AnswersATakenOfferOnceAndNothingWithoutOne) {
  // Success does not imply that an answer exists: with no taken file the call succeeds and writes
  // nothing.
  ASSERT_TRUE(answer_offer(dir_, "gone", Answer::refused("late")));
  EXPECT_FALSE(exists("gone.answer.json"));

  spit(dir_ / "x.taken.json", "{}");
  ASSERT_TRUE(answer_offer(dir_, "x", Answer::disposition({{"judged_with", 1}})));
  EXPECT_EQ(slurp(dir_ / "x.answer.json"),
            R"({"schema_version":1,"answer":{"disposition":{"judged_with":1}}})");
  EXPECT_FALSE(exists("x.taken.json"));
  EXPECT_FALSE(exists("x.answer.json.staging"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "x.answer.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpoolFiles, AnAnswerThatCannotBeWrittenKeepsTheOfferTaken) {
  // A directory in the staging file's place makes the write fail: the failure comes back with
  // the staging path, and the taken file stays, so its offerer is not left waiting on nothing.
  spit(dir_ / "w.taken.json", "{}");
  std::filesystem::create_directory(dir_ / "w.answer.json.staging");
  auto write_failed = answer_offer(dir_, "w", Answer::closed("c"));
  ASSERT_FALSE(write_failed);
  // Error 17 is EEXIST on Linux, so the text pins a staging file that is created only where
  // nothing stands yet.
  EXPECT_EQ(
      fmt_spool_error(write_failed.error()),
      "cannot write " + (dir_ / "w.answer.json.staging").string() + ": File exists (os error 17)");
  EXPECT_TRUE(exists("w.taken.json"));
  EXPECT_FALSE(exists("w.answer.json"));
}

TEST_F(SpoolFiles, ATakenDirectoryGoesWithItsContentsAndNothingBeyondThem) {
  spit(dir_ / "outside", "kept");
  std::filesystem::create_directories(dir_ / "d.taken.json" / "sub");
  spit(dir_ / "d.taken.json" / "sub" / "inside", "x");
  // Removal must unlink this link itself; following it would destroy the file outside.
  std::filesystem::create_symlink(dir_ / "outside", dir_ / "d.taken.json" / "link");
  ASSERT_TRUE(answer_offer(dir_, "d", Answer::refused("not a file")));
  EXPECT_FALSE(exists("d.taken.json"));
  EXPECT_EQ(slurp(dir_ / "d.answer.json"),
            R"({"schema_version":1,"answer":{"refused":{"reason":"not a file"}}})");
  EXPECT_EQ(slurp(dir_ / "outside"), "kept");
}

TEST_F(SpoolFiles, ClosingLeavesClosedJsonAndAnswersEveryPendingOfferClosed) {
  spit(dir_ / "one.offer.json", "{}");
  // Closing answers an offer without needing its content to parse.
  spit(dir_ / "two.offer.json", "not even json");
  EXPECT_TRUE(close_spool(dir_, "the conversation ended").empty());
  EXPECT_EQ(slurp(dir_ / "closed.json"),
            R"({"schema_version":1,"reason":"the conversation ended"})");
  for (const char* id : {"one", "two"}) {
    EXPECT_EQ(slurp(dir_ / (std::string(id) + ".answer.json")),
              R"({"schema_version":1,"answer":{"closed":{"reason":"the conversation ended"}}})");
    EXPECT_FALSE(exists(std::string(id) + ".offer.json"));
    EXPECT_FALSE(exists(std::string(id) + ".taken.json"));
  }
  EXPECT_FALSE(exists("closed.json.staging"));

  // A host's structured account of the close goes beside the sentence; the answers keep the
  // sentence alone.
  spit(dir_ / "three.offer.json", "{}");
  // A second close replaces closed.json and finds only "three" pending, since the first close
  // consumed the other offers.
  EXPECT_TRUE(close_spool(dir_, "it ended", base::Json{{"ended", "early"}}).empty());
  EXPECT_EQ(slurp(dir_ / "closed.json"),
            R"({"schema_version":1,"reason":"it ended","detail":{"ended":"early"}})");
  EXPECT_EQ(slurp(dir_ / "three.answer.json"),
            R"({"schema_version":1,"answer":{"closed":{"reason":"it ended"}}})");
}

TEST_F(SpoolFiles, RemovesAFileThatIsThereAndAcceptsOneThatIsNot) {
  spit(dir_ / "f", "x");
  EXPECT_TRUE(remove_file_if_present(dir_ / "f"));
  EXPECT_FALSE(exists("f"));
  EXPECT_TRUE(remove_file_if_present(dir_ / "f"));
  auto refused = remove_file_if_present(dir_ / "no-dir" / "f");
  EXPECT_TRUE(refused);  // a missing parent is "does not exist" too
}

}  // namespace
}  // namespace quillmere
