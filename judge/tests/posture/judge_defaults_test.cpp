/*
 * Checks where the judge-side defaults file goes, how it is written and repaired, and how it heads
 * the list of a judge's configuration files. The fixture aims XDG_RUNTIME_DIR at a scratch
 * directory, so each of its tests owns a `run/vantorel` tree. The usual course is to call
 * ensure(), damage the file or its directory, call again, and compare bytes, inode, mode bits or
 * the whole error text. The last two tests go through write_judge_defaults(), which puts the same
 * file in front of the configuration it is given or finds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "judge/posture/judge_defaults.hpp"
#include "judge/testing/current_dir.hpp"
#include "judge/testing/test_environment.hpp"

namespace vantorel {
namespace {

using base::testing::read_file_text;
using base::testing::TempDir;
using base::testing::write_file_text;
namespace fs = std::filesystem;

// 18 characters plus the final newline make the 19 bytes checked as the file size below. The
// newline counts: the same text without it is treated as wrong content.
constexpr std::string_view kContent = "mode = \"read-only\"\n";

std::string defaults_error(const fs::path& file, std::string_view cause) {
  return "provider error (judge-defaults): could not write vantorel's judge-side defaults to `" +
         file.string() + "`: " + std::string(cause);
}

// Lists by exclusion, so a writer's temporary file shows up whatever it is called. The directory
// must exist, because directory_iterator throws otherwise.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "judge-defaults-v1.toml") names.push_back(name);
  }
  return names;
}

// The order is runtime directory, cache home, HOME with `.cache` added, TMPDIR, then /tmp. An
// empty value in the first three counts as unset, but an empty TMPDIR is taken as it stands and
// gives the relative path `vantorel`.
TEST(JudgeDefaultsDir, FirstUsableBase) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string dir;
  };
  const Case cases[] = {
      {{{"XDG_RUNTIME_DIR", "/run/u"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
       "/run/u/vantorel"},
      {{{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", "/c"}}, "/c/vantorel"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}, {"TMPDIR", "/t"}}, "/h/.cache/vantorel"},
      {{{"HOME", ""}, {"TMPDIR", "/t"}}, "/t/vantorel"},
      {{{"TMPDIR", ""}}, "vantorel"},
      {{}, "/tmp/vantorel"},
  };
  for (const auto& c : cases) {
    vantorel::testing::TestEnvironment environment(c.vars);
    EXPECT_EQ(judge_defaults_dir(environment.env()), fs::path(c.dir)) << c.dir;
  }
}

class JudgeDefaults : public ::testing::Test {
 protected:
  // `run` is not created here, so the first ensure() has to make both `run` and `vantorel`.
  JudgeDefaults() : environment_({{"XDG_RUNTIME_DIR", (scratch_.path() / "run").string()}}) {}

  fs::path dir() const { return scratch_.path() / "run" / "vantorel"; }
  fs::path file() const { return dir() / "judge-defaults-v1.toml"; }

  std::expected<fs::path, ProviderError> ensure() {
    return ensure_judge_defaults(environment_.env());
  }

  // Must stay declared before environment_: members are initialised in declaration order, and the
  // constructor builds the environment from scratch_.path().
  base::testing::TempDir scratch_{"vantorel-defaults"};
  vantorel::testing::TestEnvironment environment_;
};

TEST_F(JudgeDefaults, CreatedPrivateAndExact) {
  ASSERT_EQ(ensure(), file());
  EXPECT_EQ(read_file_text(file()), kContent);
  EXPECT_EQ(fs::file_size(file()), 19u);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so 0700 also means
  // that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(JudgeDefaults, RewrittenWhenItDiffers) {
  // The comparison is by bytes, not by meaning: a lost newline, an extra one or an added comment
  // leaves the same setting, yet each must bring the exact file back.
  for (std::string_view wrong : {"mode = \"read-only\"", "mode = \"read-only\"\n\n",
                                 "# judge\nmode = \"read-only\"\n", "mode = \"edit\"\n", ""}) {
    ASSERT_TRUE(ensure());
    write_file_text(file(), wrong);
    ASSERT_EQ(ensure(), file());
    EXPECT_EQ(read_file_text(file()), kContent) << wrong;
  }
  // A link in the file's place is replaced by the file, never written through.
  write_file_text(scratch_.path() / "elsewhere", "keep");
  fs::remove(file());
  fs::create_symlink(scratch_.path() / "elsewhere", file());
  ASSERT_EQ(ensure(), file());
  // Reading the file follows links, so the content alone would look right even if the write had
  // gone through. The link check and the untouched "keep" tell the two apart.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(read_file_text(file()), kContent);
  EXPECT_EQ(read_file_text(scratch_.path() / "elsewhere"), "keep");
}

TEST_F(JudgeDefaults, LeftAloneWhenExact) {
  ASSERT_TRUE(ensure());
  // A replacement renamed into place brings a new inode, so an equal number shows that the second
  // call did not swap the file.
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ASSERT_TRUE(ensure());
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(JudgeDefaults, UnsafeDirectoriesAreRefusedByName) {
  fs::create_directories(dir());
  // permissions() sets the mode outright, without the umask, so the message can be expected to say
  // exactly 0777.
  fs::permissions(dir(), fs::perms::all);
  auto open = ensure();
  ASSERT_FALSE(open);
  EXPECT_EQ(fmt_provider_error(open.error()),
            defaults_error(file(), "the directory `" + dir().string() +
                                       "` is writable by group or others (mode 0777), so it is "
                                       "not used"));
  EXPECT_FALSE(fs::exists(file()));

  // remove() takes away an empty directory, which this still is because the refusal came before
  // any write. The name has to be free for the link.
  fs::remove(dir());
  fs::create_directories(scratch_.path() / "real");
  fs::create_directory_symlink(scratch_.path() / "real", dir());
  auto linked = ensure();
  ASSERT_FALSE(linked);
  EXPECT_EQ(fmt_provider_error(linked.error()),
            defaults_error(file(), "`" + dir().string() +
                                       "` is not a directory of its own (a symbolic link stands "
                                       "there), so it is not used"));
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "real"));
}

TEST_F(JudgeDefaults, FailedReplacementLeavesNoTemporaryFile) {
  // This also creates dir() with a mode that depends on the umask, hence the chmod to 0700 below.
  // A directory writable by the group would be refused first, and the failing replacement would
  // not be reached.
  fs::create_directories(file() / "occupied");  // a directory where the file belongs
  ::chmod(dir().c_str(), 0700);
  auto result = ensure();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            ProviderError::provider("judge-defaults",
                                    "could not write vantorel's judge-side defaults to `" +
                                        file().string() + "`: Is a directory (os error 21)",
                                    ProviderFailureKind::Protocol));
  EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(JudgeDefaults, ConcurrentWritersNeverClobberEachOther) {
  ASSERT_TRUE(ensure());
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // One list per thread, so recording needs no lock; the main thread reads them after the joins.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto env = environment_.env();
      // The sum spreads the roles. In round 0, threads 0, 3 and 6 unlink the file, 1, 4 and 7 swap
      // in wrong content, and 2 and 5 just call the function; in round 1 the unlinking falls to 2
      // and 5.
      for (int round = 0; round < kRounds; ++round) {
        // Every round some thread finds the file gone or wrong, so writes overlap.
        if ((round + t) % 3 == 0) ::unlink(file().c_str());
        if ((round + t) % 3 == 1) {
          // Put in place whole, as any writer that shares the file does: a reader racing a plain
          // truncate-and-write could see this test's own write half done.
          const auto other = scratch_.path() / ("other-" + std::to_string(t));
          // The name carries the thread number so that no two threads write the same source file,
          // and it lies outside dir() so that leftovers() does not count it.
          write_file_text(other, "mode = \"edit\"\n");
          ::rename(other.c_str(), file().c_str());
        }
        auto written = ensure_judge_defaults(env);
        if (!written) failures[t].push_back(fmt_provider_error(written.error()));
        const std::string seen = read_file_text(file());
        // A reader sees no file, a whole old file or a whole new one, never a torn one.
        if (!seen.empty() && seen != kContent && seen != "mode = \"edit\"\n") {
          failures[t].push_back("torn: " + seen);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // front() is evaluated only when the expectation fails, which means the list has an entry.
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(read_file_text(file()), kContent);
  EXPECT_TRUE(leftovers(dir()).empty());
}

TEST_F(JudgeDefaults, ListWithAJudgeConfiguration) {
  // No judge.toml is created in this test: a given label is listed as it stands, neither looked up
  // nor made absolute.
  auto files = write_judge_defaults("judge.toml", scratch_.path(), environment_.env());
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{file().string(), "judge.toml"}));
  // An empty string is still a given label and is listed; std::nullopt is what starts the search
  // in the next test.
  auto empty = write_judge_defaults("", scratch_.path(), environment_.env());
  EXPECT_EQ(*empty, (std::vector<std::string>{file().string(), ""}));
}

TEST_F(JudgeDefaults, ListOfWhatTheDriverFindsByItself) {
  const fs::path config_home = scratch_.path() / "config";
  write_file_text(config_home / "bridlewick" / "base.toml", "timeout = 30\n");
  // The list names the files found, not those they extend, so neither base.toml nor shared.toml is
  // expected. BRIDLEWICK_MODE, set below, adds no entry either.
  write_file_text(config_home / "bridlewick" / "config.toml", "extends = \"base.toml\"\n");
  const fs::path project = scratch_.path() / "work" / "proj";
  write_file_text(project / "shared.toml", "timeout = 10\n");
  write_file_text(project / "bridlewick.toml", "extends = \"shared.toml\"\nmode = \"plan\"\n");
  fs::create_directories(project / "sub");
  environment_.vars["XDG_CONFIG_HOME"] = config_home.string();
  environment_.vars["BRIDLEWICK_MODE"] = "edit";

  const std::vector<std::string> expected{file().string(),
                                          (config_home / "bridlewick" / "config.toml").string(),
                                          (project / "bridlewick.toml").string()};
  // The search starts in `sub`, which holds no configuration, and finds the project's file one
  // level up.
  auto absolute = write_judge_defaults(std::nullopt, project / "sub", environment_.env());
  ASSERT_TRUE(absolute) << fmt_provider_error(absolute.error());
  EXPECT_EQ(*absolute, expected);

  // Relative labels are made absolute against the current directory, "." dropped.
  vantorel::testing::CurrentDir cwd(scratch_.path() / "work");
  auto relative = write_judge_defaults(std::nullopt, "./proj/sub", environment_.env());
  ASSERT_TRUE(relative) << fmt_provider_error(relative.error());
  EXPECT_EQ(*relative, expected);

  environment_.vars["BRIDLEWICK_CONFIG"] = (scratch_.path() / "missing.toml").string();
  // The named file is missing, and that fails the call even though the user and project files are
  // still there to be found.
  auto broken = write_judge_defaults(std::nullopt, "proj", environment_.env());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            ProviderError::provider("judge-config",
                                    "the judge's bridlewick configuration could not be read: "
                                    "invalid config file `" +
                                        (scratch_.path() / "missing.toml").string() +
                                        "`: BRIDLEWICK_CONFIG points at a file that does not "
                                        "exist",
                                    ProviderFailureKind::Protocol));
}

}  // namespace
}  // namespace vantorel
