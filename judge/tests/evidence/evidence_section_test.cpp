/*
 * Checks the evidence text put before a judge: the contract, the worktree, the history files, and
 * the artifacts with their directory listings. Most cases build a small tree in a scratch
 * directory, pass an `EvidenceContext` to `build_evidence_section` and compare the text, in full
 * or by its ending. Listing order depends on modification times, so files are stamped with fixed
 * ones. The directory walk and the path joining are also called directly, to check which entries
 * count and when the walk gives up.
 */
#include "judge/evidence/evidence_section.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "judge/testing/current_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file_text;

// Repeats the builder's wording literally, so a change there needs the same change here. It stops
// right after "Worktree: " so that expectations can continue with a path or "(not supplied)".
constexpr std::string_view kContract =
    "EVIDENCE CONTRACT\n`[tool]` lines are abbreviated summaries; absence there is not evidence of "
    "absence. Inspect files, git state, and full history, and verify the work yourself — for "
    "example by reading the commit log or running the tests. Before the final answer you may "
    "request exactly `{\"tool\":\"git_status\"}` or `{\"tool\":\"git_diff\"}`; no other member is "
    "allowed.\nWorktree: ";
// Expected only when the context names artifacts; the first test, which has none, finds no such
// block.
constexpr std::string_view kArtifactsHeading =
    "ARTIFACTS TO READ DIRECTLY\nThe caller named these artifacts as work under evaluation. They "
    "may be untracked or gitignored, so `git_status` and `git_diff` do not show them: read them "
    "directly.\n";

// Writes a file whose modification time is `seconds` past the epoch (and `nanos`).
void write_at(const fs::path& path, long seconds, long nanos = 0) {
  // Writing comes first because it creates the file and would itself set a new modification time.
  // The callers make no parent directories for nested paths, so `write_file_text` has to.
  write_file_text(path, "x");
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  // A fatal assertion in a helper returns from the helper alone; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(EvidenceSectionTest, WithoutFilesItNamesWhatIsMissing) {
  EXPECT_EQ(build_evidence_section(EvidenceContext{}),
            std::string(kContract) +
                "(not supplied)\nHistory files (exact producer-returned paths):\n  (none "
                "supplied)\n\n");
  // History paths are printed as given, even relative ones, whereas artifacts are joined to the
  // worktree.
  EXPECT_EQ(build_evidence_section(EvidenceContext{"/work/tree", {"a.jsonl", "b.jsonl"}, {}}),
            std::string(kContract) +
                "/work/tree\nHistory files (exact producer-returned paths):\n  - a.jsonl\n  - "
                "b.jsonl\n\n");
}

TEST(EvidenceSectionTest, ArtifactsAreResolvedAgainstTheWorktreeAndDescribed) {
  base::testing::TempDir scratch("vantorel-evidence");
  const fs::path root = scratch.path();
  write_file_text(root / "report.md", "r");
  write_at(root / "out" / "old.txt", 1000);
  write_at(root / "out" / "nested" / "new.txt", 3000);
  // `b.txt` and `a.txt` share a time, and the expected text puts `a.txt` first although it is
  // written later: ties go by path.
  write_at(root / "out" / "b.txt", 2000);
  write_at(root / "out" / "a.txt", 2000);
  // Five nanoseconds newer than its neighbours, so the order holds only if times are compared
  // below whole seconds.
  write_at(root / "out" / "nano.txt", 2000, 5);
  // Holds a directory but no file, which must read "(no files)" because directories are not listed
  // themselves.
  fs::create_directories(root / "empty" / "only-dirs");

  // The last entry resolves to the same path as the first and is still printed: artifacts keep
  // their given order and are not deduplicated.
  EvidenceContext context{
      root.string(),
      {},
      {"report.md", "missing.txt", "out", "empty", (root / "report.md").string()}};
  const std::string r = root.string();
  EXPECT_EQ(build_evidence_section(context),
            std::string(kContract) + r +
                "\nHistory files (exact producer-returned paths):\n  (none supplied)\n\n" +
                std::string(kArtifactsHeading) + "  - " + r +
                "/report.md\n"
                "  - " +
                r +
                "/missing.txt (does not exist)\n"
                "  - " +
                r +
                "/out (directory; its files, newest-modified first):\n"
                "    - " +
                r +
                "/out/nested/new.txt\n"
                "    - " +
                r +
                "/out/nano.txt\n"
                "    - " +
                r +
                "/out/a.txt\n"
                "    - " +
                r +
                "/out/b.txt\n"
                "    - " +
                r +
                "/out/old.txt\n"
                "  - " +
                r +
                "/empty (directory; its files, newest-modified first):\n"
                "    (no files)\n"
                "  - " +
                r +
                "/report.md\n"
                "\n");

  // Without a worktree a relative artifact is looked up from the current directory.
  testing::CurrentDir here(root);
  // The relative path is found through the current directory but printed unchanged, not made
  // absolute.
  EXPECT_EQ(build_evidence_section(EvidenceContext{std::nullopt, {}, {"report.md", "nope"}}),
            std::string(kContract) +
                "(not supplied)\nHistory files (exact producer-returned paths):\n  (none "
                "supplied)\n\n" +
                std::string(kArtifactsHeading) + "  - report.md\n  - nope (does not exist)\n\n");
}

TEST(EvidenceSectionTest, ListsTheFiftyNewestAndCountsTheRest) {
  base::testing::TempDir scratch("vantorel-evidence");
  // One count exactly at the limit, which must add no omission line, and one just past it.
  for (int files : {50, 52}) {
    const fs::path dir = scratch.path() / std::to_string(files);
    // Starting at 100 keeps the names equally long, and a higher number means a newer file.
    for (int i = 0; i < files; ++i) write_at(dir / ("f" + std::to_string(100 + i)), 1000 + i);
    const std::string section =
        build_evidence_section(EvidenceContext{std::nullopt, {}, {dir.string()}});
    std::string expected = std::string(kArtifactsHeading) + "  - " + dir.string() +
                           " (directory; its files, newest-modified first):\n";
    // With 52 files this runs from f151 down to f102, leaving f100 and f101 as the two omitted;
    // with 50 it reaches f100.
    for (int i = files - 1; i >= files - 50; --i) {
      expected += "    - " + (dir / ("f" + std::to_string(100 + i))).string() + "\n";
    }
    if (files > 50) expected += "    (2 older files omitted; read the directory to see them)\n";
    expected += "\n";
    ASSERT_TRUE(section.ends_with(expected)) << section;
  }
}

TEST(EvidenceSectionTest, TheListingStaysInsideItsDirectoryAndIsBounded) {
  base::testing::TempDir scratch("vantorel-evidence");
  const fs::path dir = scratch.path() / "listed";
  write_at(scratch.path() / "outside" / "secret.txt", 5000);
  write_at(dir / "inner.txt", 1000);
  fs::create_directories(dir / "sub");
  // Links leading out of the directory, to a directory or to a file, must not appear, nor must the
  // dangling one. The link to `inner.txt` stays inside and is listed under its own path.
  fs::create_directory_symlink(scratch.path() / "outside", dir / "to-outside-dir");
  fs::create_symlink(scratch.path() / "outside" / "secret.txt", dir / "to-outside-file");
  fs::create_symlink(dir / "inner.txt", dir / "sub" / "to-inner");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  std::vector<ListedFile> files;
  EXPECT_TRUE(list_directory_files(dir, files));
  std::vector<fs::path> paths;
  for (const ListedFile& file : files) paths.push_back(file.path);
  // Sorted here so that the check does not depend on the order in which the walk found the files.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<fs::path>{dir / "inner.txt", dir / "sub" / "to-inner"}));

  // A walk that meets more entries than its bound stops and the listing says so.
  for (int i = 0; i < 5; ++i) write_at(dir / ("many" + std::to_string(i)), 2000 + i);
  files.clear();
  // False means the walk stopped early. Which entries it met first is up to the file system, so
  // only the upper bound on the files can be checked.
  EXPECT_FALSE(list_directory_files(dir, files, 3));
  EXPECT_LE(files.size(), 3u);
  const std::string section =
      build_evidence_section(EvidenceContext{std::nullopt, {}, {dir.string()}}, 3);
  // The closing note counts entries met, not files listed.
  EXPECT_TRUE(section.ends_with(
      "    (the listing stopped after 3 entries; read the directory to see the rest)\n\n"))
      << section;
}

TEST(EvidenceSectionTest, AbsolutizeKeepsAbsolutePathsAndOrder) {
  EXPECT_EQ(absolutize_paths({"/abs", "rel/x", "y"}, std::string("/base")),
            (std::vector<std::string>{"/abs", "/base/rel/x", "/base/y"}));
  // With no base, relative paths stay relative instead of being joined to the current directory.
  EXPECT_EQ(absolutize_paths({"rel", "/abs"}, std::nullopt),
            (std::vector<std::string>{"rel", "/abs"}));
}

}  // namespace
}  // namespace vantorel
