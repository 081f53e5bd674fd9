/*
 * Checks creating files that must not exist yet, replacing files through a temporary and a rename,
 * appending whole lines, and reading with limits. Contents are read back through slurp, and the
 * fixture's names() is compared with an exact set, so a temporary left behind shows as an extra
 * entry. The append tests also bring in a child process with a file size limit and several threads
 * writing at once, because a line must stay whole in both cases.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_read.hpp"
#include "base/fs/line_append.hpp"
#include "base/tests/fs/fs_test_support.hpp"

namespace {

using FileWriteTest = fs_test::TempDirTest;
using namespace std::string_literals;

// A file that cannot be read is recorded as a failure and given as an empty string, so the calling
// test goes on to its own comparison.
std::string slurp(const std::filesystem::path& path) {
  auto content = base::read_file(path);
  EXPECT_TRUE(content.has_value()) << content.error().text;
  return content.value_or("");
}

TEST(OsErrorText, DescriptionAndNumber) {
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST_F(FileWriteTest, NewFilesNeverReplaceOrFollowWhatStandsThere) {
  const auto fresh = dir_ / "backup-0";
  ASSERT_TRUE(base::write_new_file(fresh, "bytes", 0600, true).has_value());
  EXPECT_EQ(slurp(fresh), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = base::write_new_file(fresh, "other", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_error, EEXIST);
  EXPECT_EQ(slurp(fresh), "bytes");

  // The link dangles: a write that followed it would create "elsewhere", which is why the absence
  // of that file is checked as well as the refusal.
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "link");
  EXPECT_FALSE(base::write_new_file(dir_ / "link", "x", 0600).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(FileWriteTest, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  const auto target = dir_ / "record.json";
  ASSERT_TRUE(base::write_file_atomic(target, "first").has_value());
  ASSERT_TRUE(base::write_file_atomic(target, "second, longer", {.sync = true}).has_value());
  EXPECT_EQ(slurp(target), "second, longer");
  EXPECT_EQ(names(), std::set<std::string>{"record.json"});

  // A fixed suffix, a stale temporary of that name and an explicit mode.
  const auto staged = dir_ / "config.toml";
  // The link occupies the temporary's name. The write has to succeed in spite of it, and the
  // listing below shows that the link is gone.
  std::filesystem::create_symlink("/nonexistent-target", dir_ / "config.toml.staging");
  // Under this umask a file made with the usual 0666 would get 0644, so 0600 can only come from
  // the mode in the options.
  const mode_t old_mask = ::umask(022);
  auto written =
      base::write_file_atomic(staged, "x = 1\n", {.mode = 0600, .temp_suffix = ".staging"});
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_EQ(slurp(staged), "x = 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), (std::set<std::string>{"config.toml", "record.json"}));
}

TEST_F(FileWriteTest, FailedAtomicWriteKeepsTargetAndRemovesTemporary) {
  // The rename fails because the target is a non-empty directory.
  std::filesystem::create_directory(dir_ / "busy");
  std::filesystem::create_directory(dir_ / "busy" / "inside");
  auto failed = base::write_file_atomic(dir_ / "busy", "data");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().os_error, 0);
  EXPECT_EQ(names(), std::set<std::string>{"busy"});

  auto no_dir = base::write_file_atomic(dir_ / "missing" / "f", "data");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().text, "No such file or directory (os error 2)");

  // The "s" suffix keeps all three characters, 'a', NUL and 'b'. A system call would stop at the
  // NUL and name the file "a", so the name is refused with a message that carries no error number.
  auto nul = base::write_file_atomic(dir_ / "a\0b"s, "data");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().text, "file name contained an unexpected NUL byte");
}

// A file given in pieces holds their concatenation; the producer runs once whether or not the
// file can be written, and a failed write leaves neither target nor temporary behind.
TEST_F(FileWriteTest, AtomicWriteInPiecesHoldsTheirConcatenation) {
  // The pieces have 5, 0, 4 and 4 bytes, 13 in all; the empty one must neither end the file nor
  // add to it.
  const std::vector<std::string> pieces = {"{\"a\":", "", "[1,2", ",3]}"};
  std::size_t given = 0;
  const auto produce = [&](const base::PieceWriter& write) {
    for (const std::string& piece : pieces) {
      given += piece.size();
      write(piece);
    }
  };
  ASSERT_TRUE(base::write_file_atomic_pieces(dir_ / "r.json", produce).has_value());
  EXPECT_EQ(slurp(dir_ / "r.json"), "{\"a\":[1,2,3]}");
  EXPECT_EQ(given, 13u);

  given = 0;
  auto no_dir = base::write_file_atomic_pieces(dir_ / "missing" / "r.json", produce);
  ASSERT_FALSE(no_dir.has_value());
  // With no directory to hold the temporary, the write fails before any rename. The count of 13
  // below shows that the producer still ran exactly once.
  EXPECT_FALSE(no_dir.error().at_rename);
  EXPECT_EQ(given, 13u);
  given = 0;
  ASSERT_FALSE(base::write_file_atomic_pieces(dir_ / "a\0b"s, produce).has_value());
  EXPECT_EQ(given, 13u);
  EXPECT_EQ(names(), std::set<std::string>{"r.json"});
}

TEST_F(FileWriteTest, AppendLineHealsATornLastLine) {
  const auto path = dir_ / "events.jsonl";
  ASSERT_TRUE(base::append_line(path, R"({"n":1})").has_value());
  ASSERT_TRUE(base::append_line(path, "{\"n\":2}\n").has_value());  // its own newline is kept
  EXPECT_EQ(slurp(path), "{\"n\":1}\n{\"n\":2}\n");

  // The file now ends without a newline. The next append must first close that line, so the torn
  // piece stays as a line of its own and the new record is not glued to it.
  ASSERT_TRUE(base::write_file_atomic(path, "{\"n\":1}\n{\"tor").has_value());
  ASSERT_TRUE(base::append_line(path, R"({"n":3})").has_value());
  EXPECT_EQ(slurp(path), "{\"n\":1}\n{\"tor\n{\"n\":3}\n");

  const auto fresh = dir_ / "fresh.jsonl";
  ASSERT_TRUE(base::append_line(fresh, "", 0600).has_value());
  EXPECT_EQ(slurp(fresh), "\n");
}

// An append the file cannot take whole (here the file size limit, `ulimit -f`, met with SIGXFSZ
// ignored as on a full disk) is refused and leaves the file as it was, so the next append that
// fits lands after the last whole line instead of after a piece of the refused one.
TEST_F(FileWriteTest, AnAppendThatDoesNotFitIsCutBackToTheLastWholeLine) {
  struct Case {
    std::string name;
    std::string before;    // the file before the appends
    std::size_t limit;     // the child's file size limit in bytes
    std::string expected;  // the file after a refused long line and a short one that fits
  };
  // The long line takes 201 bytes with its newline. In the first case 58 of them fit between 6 and
  // 64 and must be cut off again; in the second not even one fits. In the third the file keeps its
  // 10 bytes after the refusal, and the short line then adds a newline for the torn end and
  // "next\n", 16 in all.
  const std::vector<Case> cases = {
      {"part of the line fits", "first\n", 64, "first\nnext\n"},
      {"none of it fits", "first\n", 6, "first\nnext\n"},
      {"a torn end stays until a line fits", "first\ntorn", 64, "first\ntorn\nnext\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / "history.jsonl";
    ASSERT_TRUE(base::write_file_atomic(path, c.before).has_value());
    // The limit is the child's alone; its exit code tells what each append gave.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Every branch of the child ends in _exit, so it never returns into the test framework or runs
    // the fixture's destructor, which would remove the directory the parent still uses. Code 10
    // means the limit could not be set, 11 that the long line was accepted, 12 that the short one
    // was refused.
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      if (base::append_line(path, std::string(200, 'x')).has_value()) ::_exit(11);
      // Six bytes are "next\n" and one newline for a torn end. With a limit of 6 and 6 bytes
      // present, 12 would be needed, so the child stops here and the parent, which has no limit,
      // appends the short line.
      if (c.limit < c.before.size() + 6) ::_exit(0);
      ::_exit(base::append_line(path, "next").has_value() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (c.limit < c.before.size() + 6) {
      EXPECT_EQ(slurp(path), c.before);
      ASSERT_TRUE(base::append_line(path, "next").has_value());
    }
    EXPECT_EQ(slurp(path), c.expected);
  }
}

TEST_F(FileWriteTest, ConcurrentAppendersLeaveOnlyWholeLines) {
  const auto path = dir_ / "journal.jsonl";
  // Starts with a torn line that all threads meet at once. It must be closed exactly once: a
  // second newline would leave an empty line, which the length check below rejects.
  ASSERT_TRUE(base::write_file_atomic(path, "torn").has_value());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lines of different lengths, each carrying a check of its own.
        const std::string body(static_cast<std::size_t>(10 + (t * 37 + i) % 300), 'a' + t);
        ASSERT_TRUE(base::append_line(path, std::to_string(t) + ":" + body + ":end").has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string content = slurp(path);
  ASSERT_EQ(content.back(), '\n');
  std::size_t whole = 0, pos = 0;
  bool first = true;
  while (pos < content.size()) {
    // The search always finds a newline, because the content was just checked to end in one.
    const std::size_t end = content.find('\n', pos);
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      EXPECT_EQ(line, "torn");
      first = false;
      continue;
    }
    // Six is the least a line can have around its body: digit, colon and ":end". The single digit
    // is enough as long as there are at most ten threads.
    ASSERT_GE(line.size(), 6u) << line;
    const char letter = static_cast<char>('a' + (line[0] - '0'));
    ASSERT_EQ(line.substr(line.size() - 4), ":end") << line;
    // From index 2 on, the first character that is not this thread's letter must be the colon of
    // ":end"; a piece of another thread's line inside the body would be found earlier.
    ASSERT_EQ(line.find_first_not_of(letter, 2), line.size() - 4) << line;
    ++whole;
  }
  EXPECT_EQ(whole, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(FileWriteTest, ReadingWithLimitsAndUtf8) {
  const auto path = dir_ / "task.txt";
  ASSERT_TRUE(base::write_file_atomic(path, "12345").has_value());
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. Zero is a real
  // limit too, not a way to switch it off.
  EXPECT_EQ(base::read_file_limited(path, 5).value_or("?"), "12345");
  auto over = base::read_file_limited(path, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "file is larger than 4 bytes");
  EXPECT_EQ(base::read_file_limited(path, 0).error().text, "file is larger than 0 bytes");

  ASSERT_TRUE(base::write_file_atomic(path, "caf\xC3\xA9").has_value());
  EXPECT_EQ(base::read_file_utf8(path).value_or("?"), "caf\xC3\xA9");
  // A lone E9 opens a three-byte sequence in UTF-8 that never comes, so the file is refused, while
  // C3 A9 above is a complete character.
  ASSERT_TRUE(base::write_file_atomic(path, "caf\xE9").has_value());
  EXPECT_EQ(base::read_file_utf8(path).error().text, "stream did not contain valid UTF-8");

  EXPECT_EQ(base::read_file(dir_).error().text, "Is a directory (os error 21)");
  EXPECT_EQ(base::read_file(dir_ / "none").error().os_error, ENOENT);
}

}  // namespace
