/*
 * Tests appending to the journal, a file of records that each end in a line feed and are numbered
 * by counting those lines. An append locks the file, cuts off a torn last record, asks a callback
 * for the record and writes it. The tests cover each of these steps, two processes writing at
 * once, and the clock's time format.
 */
#include "bus/journal/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "bus/journal/journal_clock.hpp"
#include "base/time/clock.hpp"
#include "bus/tests/bus_test_support.hpp"

namespace quillmere {
namespace {

using bus_test::slurp;
using bus_test::spit;

class Journal : public bus_test::ScratchTest {
 protected:
  std::filesystem::path path() const { return dir_ / "events.jsonl"; }

  // Appends `record` and keeps the warnings.
  JournalAppend append(std::string record) {
    // The callback ignores the number it is offered, so a test's record text is written exactly as
    // given.
    auto appended = append_journal_record(
        path(), [&](std::uint64_t) { return std::optional<std::string>(record); },
        [&](std::string_view line) { warnings_.emplace_back(line); });
    EXPECT_TRUE(appended) << (appended ? "" : appended.error().text);
    // A failed append is reported above and yields a default result, so the test goes on to its
    // own checks.
    return appended.value_or(JournalAppend{});
  }
  std::vector<std::string> warnings_;
};

TEST_F(Journal, AMissingJournalIsCreatedAndItsFirstRecordIsNumberOne) {
  const auto first = append("{\"seq\":1}");
  EXPECT_EQ(first.seq, 1u);
  EXPECT_TRUE(first.written);
  EXPECT_EQ(append("{\"seq\":2}").seq, 2u);
  EXPECT_EQ(slurp(path()), "{\"seq\":1}\n{\"seq\":2}\n");
  EXPECT_TRUE(warnings_.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(Journal, HealsATornTailByCuttingItAndSaysSo) {
  const struct {
    std::string content;
    std::size_t kept;
    std::uint64_t next_seq;
  } cases[] = {
      // Two records of 120 bytes and 17 torn bytes.
      {std::string(59, 'a') + "\n" + std::string(59, 'b') + "\n" + std::string(17, 'c'), 120, 3},
      {"only a torn record", 0, 1},
      // An empty line is a record; a line that is not JSON is a record too.
      {"\nnot json\n{\"half\":", 10, 3},
  };
  // `kept` is the offset just past the last line feed, and the next number is one more than the
  // line feeds before it. In the third case "\n" and "not json\n" make 1 + 9 = 10 bytes and two
  // records, so the next is 3.
  for (const auto& c : cases) {
    spit(path(), c.content);
    warnings_.clear();
    EXPECT_EQ(append("next").seq, c.next_seq);
    EXPECT_EQ(slurp(path()), c.content.substr(0, c.kept) + "next\n");
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0],
              fmt::format("quillmere: healed a torn record of {} bytes at byte {} of {}\n",
                          c.content.size() - c.kept, c.kept, path().string()));
  }
}

TEST_F(Journal, LeavesAWholeJournalAloneAndCountsEmptyLines) {
  spit(path(), "a\n\n\n");
  auto journal = open_locked_journal(path());
  ASSERT_TRUE(journal);
  // Healing is called directly on a journal already opened and locked, and returns the number of
  // whole records, not the next number.
  auto count =
      heal_torn_record(*journal, path(), [&](std::string_view l) { warnings_.emplace_back(l); });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(::lseek(journal->fd(), 0, SEEK_CUR), 4);  // left at the end
  EXPECT_TRUE(warnings_.empty());
  EXPECT_EQ(slurp(path()), "a\n\n\n");
}

TEST_F(Journal, AWriterMayDeclineAndARecordMayNotHoldALineFeed) {
  spit(path(), "x\ntorn");
  auto declined = append_journal_record(
      path(), [](std::uint64_t) { return std::optional<std::string>(); },
      [&](std::string_view l) { warnings_.emplace_back(l); });
  ASSERT_TRUE(declined);
  // One whole record remains after healing, so the writer was offered number 2; declining still
  // reports that number.
  EXPECT_EQ(declined->seq, 2u);
  EXPECT_FALSE(declined->written);
  EXPECT_EQ(slurp(path()), "x\n");  // healed all the same

  // The record is rejected as a whole: a line feed inside it would count as two records and shift
  // every later number.
  auto refused = append_journal_record(
      path(), [](std::uint64_t) { return std::optional<std::string>("two\nrecords"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "a journal record must not hold a line feed");
  EXPECT_EQ(slurp(path()), "x\n");
}

TEST_F(Journal, ALockedJournalKeepsOtherWritersWaiting) {
  auto held = open_locked_journal(path());
  ASSERT_TRUE(held);
  std::atomic<bool> appended{false};
  std::thread writer([&] {
    EXPECT_TRUE(append_journal_record(
        path(), [](std::uint64_t seq) { return std::optional<std::string>(std::to_string(seq)); }));
    appended = true;
  });
  // Gives the writer time to reach the lock. A thread that starts late leaves the flag false too,
  // so slowness cannot fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(appended.load());
  // The lock must go before the join, or the writer would wait for it and the join would never
  // return.
  held->release();
  writer.join();
  EXPECT_EQ(slurp(path()), "1\n");
}

TEST_F(Journal, TwoProcessesAppendingAtOnceNeverInterleaveAndNumberConsecutively) {
  constexpr int kWriters = 2;
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        // The two writers use different letters and lengths, 700 of "a" and 737 of "b", so a mixed
        // or cut record shows up in the comparison below.
        auto appended = append_journal_record(path(), [&](std::uint64_t seq) {
          // Long enough that a write could be split, were it not under the lock.
          return std::optional<std::string>(
              fmt::format("{} {} {}", seq, w, std::string(700 + 37 * w, 'a' + w)));
        });
        // A child reports failure through its exit status, which the parent checks. It leaves by
        // _exit so that it never runs the fixture's TearDown, which would remove the directory its
        // sibling is still using.
        if (!appended) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(slurp(path()));
  std::string line;
  std::uint64_t expected = 1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::uint64_t seq = 0;
    int w = -1;
    std::string body;
    fields >> seq >> w >> body;
    // Numbers must rise by one in file order whichever process wrote the line, which holds only if
    // counting and writing happen under one lock.
    EXPECT_EQ(seq, expected) << "line " << expected;
    ASSERT_TRUE(w == 0 || w == 1) << "line " << expected;
    EXPECT_EQ(body, std::string(700 + 37 * w, 'a' + w)) << "line " << expected;
    ++expected;
  }
  // `expected` ends one past the last line, so 200 records leave it at 201.
  EXPECT_EQ(expected - 1, static_cast<std::uint64_t>(kWriters * kEach));
}

TEST(JournalClock, TruncatesToTheMillisecond) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(rfc3339_millis_at(epoch), "1970-01-01T00:00:00.000Z");
  const auto instant = epoch + seconds(1'700'000'000) + microseconds(999'900);
  // Rounding 999.9 ms would carry into the next second, 22:13:21.000; truncation keeps .999.
  EXPECT_EQ(rfc3339_millis_at(instant), "2023-11-14T22:13:20.999Z");
  EXPECT_EQ(rfc3339_millis_at(epoch + nanoseconds(1'999'999)), "1970-01-01T00:00:00.001Z");
  // An instant before the epoch comes out as the epoch text itself, not as a time in 1969.
  EXPECT_EQ(rfc3339_millis_at(epoch - milliseconds(1)), "1970-01-01T00:00:00.000Z");

  const std::string now = base::now_rfc3339_millis();
  // Ten characters of date, "T", eight of time, ".", three of milliseconds and "Z" make 24, which
  // puts "T" at index 10 and "." at 19.
  ASSERT_EQ(now.size(), 24u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace quillmere
