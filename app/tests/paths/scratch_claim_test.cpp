#include "app/paths/scratch_claim.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "app/tests/paths/paths_test_support.hpp"
#include "base/proc/process_info.hpp"

namespace {

using paths_test::env_of;

class ScratchClaimTest : public paths_test::TempDirTest {
 protected:
  tessaloom::EnvSnapshot env() const { return env_of({{"TMPDIR", dir_.string()}}); }
  std::filesystem::path expected_dir(const char* verb) const {
    return dir_ / fmt::format("tessaloom-{}-{}", verb, ::getpid());
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::string own_identity() {
    return fmt::format("{} {}\n", ::getpid(),
                       base::read_process_start_time(::getpid()).value_or(0));
  }
  static std::string error_text(const tessaloom::AppError& error) {
    return tessaloom::fmt_app_error(error);
  }
};

TEST_F(ScratchClaimTest, ClaimIsPrivateLockedAndNamesItsOwner) {
  const mode_t old_mask = ::umask(0);
  auto claim = tessaloom::claim_scratch_dir(env(), "validate");
  ::umask(old_mask);
  ASSERT_TRUE(claim.has_value()) << error_text(claim.error());
  EXPECT_EQ(claim->path, expected_dir("validate"));
  EXPECT_FALSE(claim->keep);
  EXPECT_TRUE(claim->lock.held());

  struct stat st {};
  ASSERT_EQ(::lstat(claim->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(slurp(claim->path / "owner.lock"), own_identity());
  EXPECT_NE(own_identity().find(' '), std::string::npos);
  EXPECT_NE(own_identity().substr(own_identity().find(' ')), " 0\n");
}

TEST_F(ScratchClaimTest, SecondClaimInTheSameProcessFailsAndLeavesTheFirstAlone) {
  auto first = tessaloom::claim_scratch_dir(env(), "smoke");
  ASSERT_TRUE(first.has_value());
  std::ofstream(first->path / "work.txt") << "in progress";

  auto second = tessaloom::claim_scratch_dir(env(), "smoke");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(error_text(second.error()), "invalid config: " + expected_dir("smoke").string() +
                                            " is already owned by a live process");
  EXPECT_TRUE(first->lock.held());
  EXPECT_EQ(slurp(first->path / "owner.lock"), own_identity());
  EXPECT_TRUE(std::filesystem::exists(first->path / "work.txt"));

  // Another verb is another directory.
  auto other = tessaloom::claim_scratch_dir(env(), "validate");
  EXPECT_TRUE(other.has_value());
}

TEST_F(ScratchClaimTest, StaleDirectoryOfADeadOwnerIsTakenOver) {
  const auto dir = expected_dir("validate");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "owner.lock") << "99999999 123456789 and some longer leftover text\n";
  std::ofstream(dir / "leftover") << "old";

  auto claim = tessaloom::claim_scratch_dir(env(), "validate");
  ASSERT_TRUE(claim.has_value()) << error_text(claim.error());
  EXPECT_EQ(slurp(dir / "owner.lock"), own_identity());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // tightened
}

TEST_F(ScratchClaimTest, ReleaseRemovesEverythingUnlessKept) {
  std::filesystem::path path;
  {
    auto claim = tessaloom::claim_scratch_dir(env(), "validate");
    ASSERT_TRUE(claim.has_value());
    path = claim->path;
    std::filesystem::create_directories(path / "members" / "a");
    std::ofstream(path / "members" / "a" / "bridlewick.toml") << "x = 1\n";
    tessaloom::ScratchClaim moved = std::move(*claim);  // the moved-from claim releases nothing
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  auto kept = tessaloom::claim_scratch_dir(env(), "smoke");
  ASSERT_TRUE(kept.has_value());
  kept->keep = true;
  const auto kept_path = kept->path;
  tessaloom::release_scratch_claim(std::move(*kept));
  EXPECT_TRUE(std::filesystem::exists(kept_path / "owner.lock"));
  // The lock went with the release: the directory can be claimed again.
  auto again = tessaloom::claim_scratch_dir(env(), "smoke");
  EXPECT_TRUE(again.has_value());
}

TEST_F(ScratchClaimTest, MissingParentsAreCreated) {
  const auto nested = dir_ / "a" / "b";
  auto claim = tessaloom::claim_scratch_dir(env_of({{"TMPDIR", nested.string()}}), "validate");
  ASSERT_TRUE(claim.has_value()) << error_text(claim.error());
  EXPECT_EQ(claim->path.parent_path(), nested);
}

TEST_F(ScratchClaimTest, RefusesWhatIsNotItsOwnRealDirectory) {
  // A symbolic link planted in the directory's place is not followed.
  std::filesystem::create_directory(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", expected_dir("validate"));
  auto linked = tessaloom::claim_scratch_dir(env(), "validate");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(error_text(linked.error()), "invalid config: cannot create scratch " +
                                            expected_dir("validate").string() +
                                            ": something other than a directory is in its place");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));

  // A plain file in its place.
  std::ofstream(expected_dir("smoke")) << "x";
  EXPECT_FALSE(tessaloom::claim_scratch_dir(env(), "smoke").has_value());

  // An owner.lock that is a symbolic link.
  const auto dir = expected_dir("probe");
  std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(dir_ / "target", dir / "owner.lock");
  auto lock_link = tessaloom::claim_scratch_dir(env(), "probe");
  ASSERT_FALSE(lock_link.has_value());
  EXPECT_EQ(error_text(lock_link.error()), "invalid config: cannot open " +
                                               (dir / "owner.lock").string() +
                                               ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target"));
}

TEST_F(ScratchClaimTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const auto dir = expected_dir("validate");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto claim = tessaloom::claim_scratch_dir(env(), "validate");
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(error_text(claim.error()), "invalid config: cannot create scratch " + dir.string() +
                                           ": the existing directory belongs to another user");
}

TEST_F(ScratchClaimTest, UncreatableDirectoryNamesItsPathAsText) {
  // A temporary directory that is a file, reached through a name that is not UTF-8.
  const auto blocker = dir_ /
                       "\xFF"
                       "file";
  std::ofstream(blocker) << "x";
  paths_test::LiveEnvVar live("TMPDIR", blocker.string());
  auto claim = tessaloom::claim_scratch_dir(tessaloom::EnvSnapshot{}, "validate");
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(error_text(claim.error()),
            fmt::format("invalid config: cannot create scratch {}/\xEF\xBF\xBD"
                        "file/tessaloom-validate-{}: "
                        "Not a directory (os error 20)",
                        dir_.string(), ::getpid()));
}

}  // namespace
