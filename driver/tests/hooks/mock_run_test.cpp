// Preparing and restoring a mocked or spied run: refusals before any write, each harness's
// wiring, byte-exact restores, the one-run-per-project lock and recovery after a crash.
#include "driver/io/hooks/mock_run.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file_text;
using base::testing::write_file_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class MockRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bins_.install_all();
    fs::create_directories(project_);
    // This path is just text that ends up inside the hook commands, and the checks below look for
    // it there.
    options_.executable = "/opt/bw/bridlewick";
    options_.restore_root = scratch_.path() / "state";
    const std::string path = bins_.bin_dir().string();
    // Answers for PATH alone, so the machine's real variables cannot affect a test. The path is
    // captured by value because the function outlives this method.
    options_.env = [path](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path;
      return std::nullopt;
    };
    options_.warn = [this](const std::string& line) { warnings_.push_back(line); };
  }

  // Turns ids into registry descriptors and runs the preparation on the shared project. The result
  // has three outcomes: an error, success with nothing to prepare, and a prepared run.
  DriverResult<std::optional<PreparedMockRun>> prepare(std::vector<std::string_view> ids,
                                                       const RunRequest& request) {
    std::vector<const HarnessDescriptor*> candidates;
    for (std::string_view id : ids) candidates.push_back(find_harness_descriptor(id));
    return prepare_run_paths(request, candidates, project_, {}, {}, options_);
  }

  // Every call writes to the same file, so a later call replaces the rules that an earlier request
  // points to.
  RunRequest with_rules(std::string_view text) {
    write_file_text(rules_path_, text);
    RunRequest request;
    request.mock_rules = rules_path_;
    return request;
  }

  static std::string message(const DriverError& error) { return fmt_driver_error(error); }

  testing::MockHarnessBin bins_;
  // Has to be declared before the two paths below, because members are initialised in declaration
  // order and both are built from this directory.
  base::testing::TempDir scratch_{"mock-run"};
  fs::path project_ = scratch_.path() / "project";
  fs::path rules_path_ = scratch_.path() / "rules.json";
  MockRunOptions options_;
  std::vector<std::string> warnings_;
};

constexpr std::string_view kDenyRules =
    R"({"rules": [{"match": {"tool": "Bash"}, "action": {"deny": {"message": "no"}}}]})";

// Without rules and without a spy file the call succeeds but holds no run, which callers must tell
// apart from a failure.
TEST_F(MockRun, NothingToPrepareWithoutRulesOrSpyFile) {
  auto run = prepare({"claude-code", "qwen"}, RunRequest{});
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->has_value());
}

// Shows the two kinds of wiring side by side. One harness takes its settings from a temporary file
// named on its command line, and the other needs a hook file in the project plus extra arguments.
TEST_F(MockRun, SpyOnlyWiresClaudeThroughATempFileAndCodexThroughItsProject) {
  RunRequest request;
  request.spy_file = scratch_.path() / "spy.jsonl";
  auto prepared = prepare({"claude-code", "codex"}, request);
  ASSERT_TRUE(prepared.has_value()) << message(prepared.error());
  ASSERT_TRUE(prepared->has_value());
  PreparedMockRun& run = **prepared;
  const std::string spy = (scratch_.path() / "spy.jsonl").string();
  EXPECT_EQ(run.spy_file(), spy);
  EXPECT_FALSE(run.rules_document().has_value());

  const auto claude_args = run.wiring_args("claude-code");
  ASSERT_EQ(claude_args.size(), 2u);
  EXPECT_EQ(claude_args[0], "--settings");
  const fs::path temp = claude_args[1];
  // The process id in the name keeps runs of separate processes from sharing a file.
  EXPECT_EQ(temp.filename(), "bridlewick-mock-claude-code-" + std::to_string(::getpid()) + ".json");
  // With just a spy file requested, the command has no rules option.
  EXPECT_EQ(read_file_text(temp),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":")"
            "/opt/bw/bridlewick mock claude-code --spy-file " +
                spy + R"("}]}]}})");
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
  // The directory holding the temporary file is open to its owner alone.
  EXPECT_EQ((fs::status(temp.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);

  EXPECT_THAT(run.wiring_args("codex"),
              ElementsAre("-c", "features.hooks=true", "--dangerously-bypass-hook-trust"));
  EXPECT_THAT(read_file_text(project_ / ".codex/hooks.json"),
              HasSubstr("/opt/bw/bridlewick mock codex --spy-file " + spy + "\""));
  // This harness was not among the candidates, so it has no arguments.
  EXPECT_TRUE(run.wiring_args("opencode").empty());

  run.restore();
  EXPECT_FALSE(fs::exists(temp));
  // The whole directory is gone and not just the file in it, because the preparation had created
  // both.
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  EXPECT_TRUE(warnings_.empty());
  run.restore();  // a second restore does nothing
}

// Each refusal has to come before the first write. Most cases list codex, which would leave a hook
// file in the project if anything were installed too early.
TEST_F(MockRun, RefusalsComeBeforeAnythingIsWritten) {
  auto qwen = prepare({"codex", "qwen"}, with_rules(kDenyRules));
  ASSERT_FALSE(qwen.has_value());
  EXPECT_THAT(message(qwen.error()), HasSubstr("hooks fire only at user scope headlessly"));
  // The rule list is empty, so this refusal depends on the harness alone and not on what the rules
  // ask for.
  auto copilot = prepare({"copilot"}, with_rules(R"({"rules": []})"));
  ASSERT_FALSE(copilot.has_value());
  EXPECT_THAT(message(copilot.error()), HasSubstr("never fire in a headless run (probe-refuted)"));

  // The first rule is fine for both harnesses, and the second asks for a stub, which codex can
  // express and goose cannot. The error has to name that pair and list the harnesses that would
  // work.
  auto stub = prepare(
      {"codex", "goose"},
      with_rules(R"({"rules": [{"match": {"tool": "x"}, "action": {"deny": {"message": "m"}}},
                                   {"match": {"tool": "y"}, "action": {"stub": {"output": "o"}}}]})"));
  ASSERT_FALSE(stub.has_value());
  ASSERT_TRUE(std::holds_alternative<driver_errors::MockActionUnsupported>(stub.error()));
  EXPECT_EQ(std::get<driver_errors::MockActionUnsupported>(stub.error()).harness, "goose");
  EXPECT_EQ(std::get<driver_errors::MockActionUnsupported>(stub.error()).action, "stub");
  EXPECT_EQ(message(stub.error()),
            "harness `goose` cannot express the mock action `stub`, so a mocked run of `goose` "
            "refuses this ruleset (the harnesses that can: claude-code, codex, opencode, crush, "
            "cursor)");
  EXPECT_TRUE(fs::is_empty(project_));

  RunRequest missing;
  // The message repeats the path as the user typed it and not in its absolute form.
  missing.mock_rules = "no/such/rules.json";
  auto unread = prepare({"codex"}, missing);
  ASSERT_FALSE(unread.has_value());
  EXPECT_THAT(message(unread.error()),
              HasSubstr("could not read mock rules file `no/such/rules.json`"));
  auto invalid = prepare(
      {"codex"},
      with_rules(R"({"rules": [{"match": {"tool": ""}, "action": {"deny": {"message": "m"}}}]})"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(message(invalid.error()), HasSubstr("`: rule 0: empty `match.tool`"));
}

// The hook command is a single string that a harness runs later, perhaps from another directory.
// Its paths therefore have to be absolute, and they may not contain anything a shell would
// interpret.
TEST_F(MockRun, HookPathsAreAbsoluteAndFreeOfShellSyntax) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(scratch_.path());
  RunRequest relative;
  // The leading dot and the doubled slash check that the path is cleaned up as well as made
  // absolute.
  relative.mock_rules = "./sub//rules.json";
  write_file_text(scratch_.path() / "sub/rules.json", kDenyRules);
  auto prepared = prepare({"codex", "goose"}, relative);
  // The working directory is put back before any assertion, since a failed one would return at
  // once and leave the process inside a directory that is about to be deleted.
  fs::current_path(old_cwd);
  ASSERT_TRUE(prepared.has_value()) << message(prepared.error());
  EXPECT_THAT(
      read_file_text(project_ / ".codex/hooks.json"),
      HasSubstr("mock codex --rules " + (scratch_.path() / "sub/rules.json").string() + "\""));
  const base::Json& document = (*prepared)->rules_document().value();
  EXPECT_EQ(document["rules"][0]["action"]["deny"]["message"], "no");
  (*prepared)->restore();

  // Covers a space, a semicolon, a command substitution and backticks. All of them give the same
  // error type, even the names without whitespace, and the message shows the offending path.
  for (const char* name : {"my rules.json", "r;rm -rf x.json", "r$(id).json", "r`id`.json"}) {
    write_file_text(scratch_.path() / name, kDenyRules);
    RunRequest request;
    request.mock_rules = scratch_.path() / name;
    auto refused = prepare({"codex"}, request);
    ASSERT_FALSE(refused.has_value()) << name;
    ASSERT_TRUE(std::holds_alternative<driver_errors::HookCommandWhitespace>(refused.error()));
    EXPECT_THAT(message(refused.error()), HasSubstr((scratch_.path() / name).string()));
  }
  // Holds for both halves of the test: the restore above removed its files, and the refused runs
  // added none.
  EXPECT_TRUE(fs::is_empty(project_));
}

// A harness whose program is not on PATH cannot be launched, so it is left out of the wiring. The
// preparation still succeeds and yields a run.
TEST_F(MockRun, AHarnessWithoutItsExecutableGetsNoHook) {
  fs::remove(bins_.bin_dir() / "codex");
  auto prepared = prepare({"codex"}, with_rules(kDenyRules));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  EXPECT_TRUE((*prepared)->wiring_args("codex").empty());
}

// Two harnesses already have files here and three do not, so the restore has to write back exact
// bytes for the former and delete files and directories for the latter.
TEST_F(MockRun, RestoreLeavesExistingFilesByteIdenticalAndWarnsOfUntrustedHooks) {
  const std::string original =
      "{\"hooks\": {\"PreToolUse\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
      "\"mine\"}]}]}}\n";
  write_file_text(project_ / ".codex/hooks.json", original);
  write_file_text(project_ / "crush.json", "{\"x\":1}");
  {
    // The inner scope ends the run's lifetime, so the restore has to come from its destructor.
    auto prepared =
        prepare({"codex", "crush", "opencode", "goose", "cursor"}, with_rules(kDenyRules));
    ASSERT_TRUE(prepared.has_value()) << message(prepared.error());
    EXPECT_NE(read_file_text(project_ / ".codex/hooks.json"), original);
    EXPECT_TRUE(fs::exists(project_ / ".opencode/plugin/bridlewick-mock.js"));
    EXPECT_TRUE(fs::exists(project_ / ".agents/plugins/bridlewick-mock/hooks/hooks.json"));
    // Just one warning is due. The codex file already held a hook of the user's own, and codex is
    // started with its hook trust check bypassed; the existing crush file holds no hooks, so it
    // gives no cause for one.
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_THAT(warnings_[0], HasSubstr((project_ / ".codex/hooks.json").string()));
    EXPECT_THAT(warnings_[0], HasSubstr("will run untrusted for this run"));
  }  // dropped without an explicit restore
  EXPECT_EQ(read_file_text(project_ / ".codex/hooks.json"), original);
  EXPECT_EQ(read_file_text(project_ / "crush.json"), "{\"x\":1}");
  // Lists everything left in the project, so a forgotten empty directory would show up too. The
  // .codex directory stays because it was there before the run.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(project_))
    left.push_back(entry.path().string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre((project_ / ".codex").string(),
                                                    (project_ / ".codex/hooks.json").string(),
                                                    (project_ / "crush.json").string()));
  EXPECT_EQ(warnings_.size(), 1u);
}

// The unreadable file belongs to the last harness in the list, so codex comes before it and must
// leave no trace when the whole preparation fails.
TEST_F(MockRun, AFailedInstallationUndoesEarlierHarnesses) {
  write_file_text(project_ / ".cursor/hooks.json", "not json");
  auto prepared = prepare({"claude-code", "codex", "cursor"}, with_rules(kDenyRules));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(std::holds_alternative<driver_errors::SyncUnparseable>(prepared.error()));
  EXPECT_EQ(read_file_text(project_ / ".cursor/hooks.json"), "not json");
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
}

// The lock covers the project and not a single harness: the second run wants a different hook file
// and is still refused, before it writes anything. Restoring the first run frees the lock even
// though its object is still alive.
TEST_F(MockRun, OneMockedRunPerProjectAtATime) {
  auto first = prepare({"codex"}, with_rules(kDenyRules));
  ASSERT_TRUE(first.has_value());
  auto second = prepare({"cursor"}, with_rules(kDenyRules));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(message(second.error()),
              HasSubstr("another mocked or spied run is using the hook files of"));
  EXPECT_FALSE(fs::exists(project_ / ".cursor"));
  (*first)->restore();
  auto third = prepare({"cursor"}, with_rules(kDenyRules));
  ASSERT_TRUE(third.has_value());
}

// A child process plays the crashed run. It prepares its hooks and ends through _exit, which skips
// destructors, so both the changed files and the saved state stay behind.
TEST_F(MockRun, TheNextRunRestoresWhatACrashedRunLeft) {
  const std::string original = "{\"hooks\": {}, \"keep\": true}";
  write_file_text(project_ / ".cursor/hooks.json", original);
  const RunRequest request = with_rules(kDenyRules);
  // A real process is needed because the lock has to vanish along with its owner, as it would
  // after a crash.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto prepared = prepare({"codex", "cursor"}, request);
    ::_exit(prepared.has_value() && prepared->has_value() ? 0 : 1);  // no restore: a crash
  }
  // Waits for the child to end before looking at the project; the exit code shows that its
  // preparation really succeeded.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Confirms the damage first, since otherwise the recovery checks below could pass with nothing
  // to recover.
  ASSERT_TRUE(fs::exists(project_ / ".codex/hooks.json"));
  ASSERT_NE(read_file_text(project_ / ".cursor/hooks.json"), original);

  {
    auto prepared = prepare({"claude-code"}, request);
    ASSERT_TRUE(prepared.has_value());
    // claude-code touches no project file, so nothing was recovered yet.
    EXPECT_TRUE(warnings_.empty());
  }
  // This run uses neither of the two harnesses that were left behind, so recovery goes by the
  // saved state of the project and not by the current candidates. It also has to come first,
  // before the new hook file is written.
  auto recovered = prepare({"crush"}, request);
  ASSERT_TRUE(recovered.has_value()) << message(recovered.error());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0],
              HasSubstr("restoring the hook files that an unfinished mocked run left"));
  EXPECT_EQ(read_file_text(project_ / ".cursor/hooks.json"), original);
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  (*recovered)->restore();
  EXPECT_FALSE(fs::exists(project_ / "crush.json"));
}

// Both files are absent and share two absent parent directories. Each directory is listed once,
// outermost first, so a restore can tell which ones the run brought into being.
TEST(MockSetup, SnapshotListsMissingAncestorsOnce) {
  base::testing::TempDir dir{"snapshot"};
  const fs::path a = dir.path() / "g/p/a.json";
  const fs::path b = dir.path() / "g/p/b.json";
  const fs::path paths[] = {a, b};
  PathSnapshot snapshot = snapshot_paths(paths);
  ASSERT_EQ(snapshot.entries.size(), 2u);
  EXPECT_FALSE(snapshot.entries[0].second.has_value());
  EXPECT_THAT(snapshot.missing_dirs, ElementsAre(dir.path() / "g", dir.path() / "g/p"));

  MockHookSetup setup;
  // The extra slashes must not make this a different directory. One existing entry and two from
  // the snapshot, with g in common, leave two.
  setup.created_dirs.push_back(dir.path() / "g//");
  merge_snapshot(setup, std::move(snapshot));
  EXPECT_EQ(setup.created_dirs.size(), 2u);
  EXPECT_EQ(setup.backups.size(), 2u);
  EXPECT_TRUE(mock_wiring_args(setup, "codex").empty());
  // A missing spy file drops the whole option, not just its value.
  EXPECT_EQ(format_mock_hook_command("/b", "codex", "/r", std::nullopt),
            "/b mock codex --rules /r");
}

// A backup without content stands for a file that did not exist before, so finding it gone is
// already the wanted state, and so is a temporary file that has been removed. Just the second
// backup fails, because it has content to write back and its directory is missing.
TEST(MockSetup, RestoreWarnsOnlyForRealFailures) {
  base::testing::TempDir dir{"restore"};
  std::vector<std::string> warnings;
  MockHookSetup setup;
  setup.backups.push_back(FileBackup{dir.path() / "gone.json", std::nullopt});
  setup.backups.push_back(FileBackup{dir.path() / "missing-dir/x.json", std::string("x")});
  setup.temp_settings.push_back(dir.path() / "already-removed.json");
  restore_temp_settings(setup, [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("bridlewick: warning: could not restore `" +
                        (dir.path() / "missing-dir/x.json").string() + "` after the mocked run: "));
}

}  // namespace
}  // namespace bridlewick
