/*
 * Exercises the narrow channel through which a model may ask for git output, against real
 * repositories in scratch directories. `run_evidence_request` takes one line and either fails,
 * reports that the line is no request, or returns git's text; `run_git_evidence` is tested below
 * it for its output cap. `serve_evidence_turns` is tested above it, with a scripted model whose
 * requests are answered by extending the prompt until it gives an answer or runs out of tries.
 * Each test makes its own repository, since several change its configuration or index.
 */
#include "judge/evidence/git_evidence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/child_process.hpp"
#include "base/testing/temp_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file_text;

// The shape shared by the refusals below: context "evidence" and kind `Protocol`. Comparing
// against it checks both along with the message.
ProviderError evidence(std::string message) {
  return ProviderError::provider("evidence", std::move(message), ProviderFailureKind::Protocol);
}

// A git repository in a scratch directory, set up through git itself with the user's own
// configuration kept out.
class Repo {
 public:
  Repo() : scratch_("vantorel-git") {
    git({"init", "-q", "."});
    // Committing needs an identity, and the environment set in `git` shuts out the one in the
    // user's own configuration.
    git({"config", "user.email", "judge@example.invalid"});
    git({"config", "user.name", "Judge"});
  }

  void git(std::vector<std::string> args) {
    base::ChildSpec spec;
    spec.program = "git";
    spec.args = std::move(args);
    spec.cwd = path();
    spec.env_add = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // A failure here ends this helper, not the test that called it, so later checks may fail as a
    // consequence.
    auto run = base::run_captured(spec);
    ASSERT_TRUE(run && run->status.exited_with(0)) << (run ? run->stderr_bytes : run.error().text);
  }

  void commit_all(const std::string& message) {
    // Stages new, changed and deleted files alike, so a commit leaves no untracked file behind
    // unless it is ignored.
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  const fs::path& path() const { return scratch_.path(); }
  std::string worktree() const { return path().string(); }

 private:
  base::testing::TempDir scratch_;
};

TEST(GitEvidenceTest, StatusAndDiffOfACleanAndAChangedWorktree) {
  Repo repo;
  write_file_text(repo.path() / "a.txt", "one\n");
  write_file_text(repo.path() / "b.txt", "two\n");
  repo.commit_all("start");

  // Spaces around the request are accepted.
  auto status = run_evidence_request(R"(  {"tool":"git_status"}  )", repo.worktree());
  ASSERT_TRUE(status) << fmt_provider_error(status.error());
  // The result has two layers: the outer one holds a failure, the inner one tells a request from
  // other text. A clean worktree is a request answered with an empty string, not an absent value.
  EXPECT_EQ(*status, std::optional<std::string>(""));
  auto diff = run_evidence_request(R"({"tool":"git_diff"})", repo.worktree());
  ASSERT_TRUE(diff) << fmt_provider_error(diff.error());
  // Both headings appear even when neither diff has content.
  EXPECT_EQ(*diff, std::optional<std::string>("unstaged:\n\nstaged:\n"));

  write_file_text(repo.path() / "a.txt", "one changed\n");
  write_file_text(repo.path() / "b.txt", "two staged\n");
  write_file_text(repo.path() / "new.txt", "new\n");
  // Staging only `b.txt` gives three states at once: one unstaged change, one staged change and
  // one untracked file.
  repo.git({"add", "b.txt"});
  status = run_evidence_request(R"({"tool":"git_status"})", repo.worktree());
  ASSERT_TRUE(status && *status);
  // The first column describes the index and the second the worktree, hence the space before the M
  // of `a.txt` and after that of `b.txt`.
  EXPECT_EQ(**status, " M a.txt\nM  b.txt\n?? new.txt\n");
  diff = run_evidence_request(R"({"tool":"git_diff"})", repo.worktree());
  ASSERT_TRUE(diff && *diff);
  const std::string& text = **diff;
  ASSERT_TRUE(text.starts_with("unstaged:\ndiff --git a/a.txt b/a.txt\n")) << text;
  // This position splits the text: the change to `a.txt` must come before it and the one to
  // `b.txt` after it.
  const std::size_t staged = text.find("\nstaged:\ndiff --git a/b.txt b/b.txt\n");
  ASSERT_NE(staged, std::string::npos) << text;
  EXPECT_NE(text.find("+one changed\n"), std::string::npos);
  EXPECT_LT(text.find("+one changed\n"), staged);
  EXPECT_NE(text.find("+two staged\n", staged), std::string::npos);
}

TEST(GitEvidenceTest, NonRequestsAndRefusals) {
  // A verdict, prose, an empty line, text after the object and an array are not failures: they
  // succeed with no value, so a caller can take them as the model's answer.
  for (std::string_view line : {R"({"value": true, "reason": "r"})", "plain prose", "",
                                R"({"tool":"git_status"} trailing)", R"(["tool"])"}) {
    auto result = run_evidence_request(line, std::string("/nowhere"));
    ASSERT_TRUE(result) << line;
    EXPECT_FALSE(*result) << line;
  }
  struct Refusal {
    std::string_view line;
    std::optional<std::string> worktree;
    std::string message;
  };
  // The first three are refused for their wording before git's result matters; otherwise the
  // unusable path would give a "fixed Git operation failed" message instead.
  const Refusal refusals[] = {
      {R"({"tool": "git_status", "why": "x"})", "/nowhere",
       "closed evidence requests admit only the `tool` member"},
      {R"({"tool":"git_log"})", "/nowhere",
       "invalid closed evidence request: unknown variant `git_log`, expected `git_status` or "
       "`git_diff`"},
      {R"({"tool":5})", "/nowhere",
       "invalid closed evidence request: invalid type: integer `5`, expected variant identifier"},
      {R"({"tool":"git_diff"})", std::nullopt, "evidence tool requested without a worktree"},
  };
  for (const Refusal& refusal : refusals) {
    auto result = run_evidence_request(refusal.line, refusal.worktree);
    ASSERT_FALSE(result) << refusal.line;
    EXPECT_EQ(result.error(), evidence(refusal.message)) << refusal.line;
  }
}

TEST(GitEvidenceTest, GitFailuresAreProtocolErrors) {
  base::testing::TempDir plain("vantorel-not-git");
  auto status = run_evidence_request(R"({"tool":"git_status"})", plain.path().string());
  ASSERT_FALSE(status);
  const auto& failure = std::get<ProviderError::Provider>(status.error().value);
  EXPECT_EQ(failure.context, "evidence");
  EXPECT_EQ(failure.kind, ProviderFailureKind::Protocol);
  // Git's own standard error follows a fixed prefix, with its final newline removed.
  EXPECT_TRUE(
      failure.message.starts_with("fixed Git operation failed: fatal: not a git repository"))
      << failure.message;
  EXPECT_FALSE(failure.message.ends_with("\n"));

  auto missing = run_evidence_request(R"({"tool":"git_diff"})", (plain.path() / "gone").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::get<ProviderError::Provider>(missing.error().value)
                  .message.starts_with("fixed Git operation failed: fatal: cannot change to"));

  // Content that is not UTF-8 cannot be handed to a model as text.
  Repo repo;
  // The byte 0xE9 followed by a newline is not valid UTF-8. With no zero byte in the file, git
  // still treats it as text and copies the raw byte into the diff.
  write_file_text(repo.path() / "latin1.txt", "caf\xe9\n");
  repo.commit_all("latin1");
  write_file_text(repo.path() / "latin1.txt", "caf\xe9s\n");
  auto diff = run_evidence_request(R"({"tool":"git_diff"})", repo.worktree());
  ASSERT_FALSE(diff);
  EXPECT_TRUE(std::get<ProviderError::Provider>(diff.error().value)
                  .message.starts_with("Git output was not UTF-8: "));
}

// A worker that writes its repository's configuration must not make a judge run anything:
// filters, external diff drivers, text conversion, file-system monitors, hooks and pagers are
// all named here, and none of them may leave its mark.
TEST(GitEvidenceTest, TheWorktreesConfigurationCannotStartPrograms) {
  Repo repo;
  // Placed beside the repository rather than in it, so that a mark would not show up as an
  // untracked file.
  const fs::path mark = repo.path() / ".." / (repo.path().filename().string() + "-ran");
  const std::string touch = "touch '" + mark.string() + "'";
  // Ties the text files to the filter and diff driver named "evil"; without these attributes the
  // matching settings below would never apply.
  write_file_text(repo.path() / ".gitattributes", "*.txt filter=evil diff=evil\n");
  write_file_text(repo.path() / "a.txt", "one\n");
  // Has to come before the settings are written: staging files afterwards would run the filter
  // from the test's own git call and leave the mark.
  repo.commit_all("start");
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"filter.evil.clean", touch + "; cat"},
           {"filter.evil.smudge", touch + "; cat"},
           {"filter.evil.process", touch},
           {"filter.evil.required", "true"},
           {"diff.evil.command", touch},
           {"diff.evil.textconv", touch + "; cat"},
           {"diff.external", touch},
           {"core.fsmonitor", touch},
           {"core.pager", touch},
           {"pager.diff", touch},
           {"pager.status", touch},
           {"interactive.diffFilter", touch},
       }) {
    repo.git({"config", key, value});
  }
  fs::create_directories(repo.path() / ".git" / "hooks");
  write_file_text(repo.path() / ".git" / "hooks" / "post-index-change",
                  "#!/bin/sh\n" + touch + "\n");
  // Git ignores a hook that is not executable, which would make its part of the test pass for
  // nothing.
  fs::permissions(repo.path() / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);

  // A changed time with the same content makes git compare contents, through the filter. A
  // filter marked required that cannot run fails the request instead of running anything.
  write_file_text(repo.path() / "a.txt", "one\n");
  auto required = run_evidence_request(R"({"tool":"git_status"})", repo.worktree());
  ASSERT_FALSE(required);
  EXPECT_NE(fmt_provider_error(required.error()).find("clean filter 'evil' failed"),
            std::string::npos)
      << fmt_provider_error(required.error());

  // Once the filter is no longer required, git goes on with the unfiltered content, so the same
  // request now succeeds.
  repo.git({"config", "--unset", "filter.evil.required"});
  write_file_text(repo.path() / "a.txt", "one\n");
  auto status = run_evidence_request(R"({"tool":"git_status"})", repo.worktree());
  ASSERT_TRUE(status) << fmt_provider_error(status.error());
  write_file_text(repo.path() / "a.txt", "one more\n");
  auto diff = run_evidence_request(R"({"tool":"git_diff"})", repo.worktree());
  ASSERT_TRUE(diff) << fmt_provider_error(diff.error());
  EXPECT_NE((*diff)->find("+one more\n"), std::string::npos) << **diff;
  // One look at the end covers the three requests above, as nothing removes the mark in between.
  EXPECT_FALSE(fs::exists(mark));
  fs::remove(mark);
}

TEST(GitEvidenceTest, OutputPastTheCapIsCutAndSaysSo) {
  Repo repo;
  std::string big;
  // Gives 32,890 bytes, so the diff is far beyond the 1000-byte cap used below.
  for (int i = 0; i < 2000; ++i) big += "line number " + std::to_string(i) + "\n";
  write_file_text(repo.path() / "big.txt", big);
  // The output is 11 bytes against a cap of 1,048,576, so no notice may be added.
  auto output = run_git_evidence(repo.worktree(), {"status", "--porcelain=v1", "-uall"}, 1 << 20);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "?? big.txt\n");
  repo.git({"add", "big.txt"});
  // The file was just staged and never committed, so its content shows only in the diff of the
  // index.
  auto cut = run_git_evidence(repo.worktree(), {"diff", "--cached", "--no-ext-diff"}, 1000);
  ASSERT_TRUE(cut) << fmt_provider_error(cut.error());
  EXPECT_TRUE(cut->starts_with("diff --git a/big.txt b/big.txt\n"));
  EXPECT_TRUE(cut->ends_with("\n[output cut after 1000 bytes]\n")) << *cut;
  // The notice comes on top of the cap: 1000 bytes of output plus 31 for the notice.
  EXPECT_EQ(cut->size(), 1000 + std::string_view("\n[output cut after 1000 bytes]\n").size());
}

// A model's turns, scripted: each call answers the next text and records the prompt it got.
struct ScriptedTurns {
  std::vector<std::string> answers;
  std::vector<std::string> prompts;

  EvidenceTurn turn() {
    // Captures `this`, so the script must stay in place for as long as the returned function is
    // used.
    return [this](const std::string& prompt) -> std::expected<std::string, ProviderError> {
      // Recording comes before the check, so the size is the number of the current call: the first
      // call reads answer 0. A call past the last answer is still recorded and then fails.
      prompts.push_back(prompt);
      if (prompts.size() > answers.size()) return std::unexpected(ProviderError::invalid("over"));
      return answers[prompts.size() - 1];
    };
  }
};

TEST(GitEvidenceTest, ServedTurnsFeedResultsAndRefusalsBack) {
  Repo repo;
  write_file_text(repo.path() / "a.txt", "one\n");
  // The first request follows prose and is followed by blank lines, so it must be found as the
  // last line with text. The second is well formed but not allowed, and the third is no request.
  ScriptedTurns script{{"let me look\n{\"tool\":\"git_status\"}\n\n", "{\"tool\":\"git_log\"}",
                        "thinking\n{\"value\": true, \"reason\": \"ok\"}"},
                       {}};
  auto answer =
      serve_evidence_turns("PROMPT", EvidenceAnswer::verdict, repo.worktree(), script.turn());
  ASSERT_TRUE(answer) << fmt_provider_error(answer.error());
  // The answer comes back whole, including the prose before the verdict.
  EXPECT_EQ(*answer, "thinking\n{\"value\": true, \"reason\": \"ok\"}");
  ASSERT_EQ(script.prompts.size(), 3u);
  const std::string first =
      "PROMPT\n\nEvidence tool result:\n?? a.txt\n\nNow return a verdict or one exact allowed "
      "request.";
  // Prompts grow: each one repeats the whole previous prompt and adds the latest result, so the
  // model keeps its earlier evidence.
  EXPECT_EQ(script.prompts[1], first);
  // A refusal does not end the question here; its display text goes back to the model, which gets
  // another turn.
  EXPECT_EQ(script.prompts[2],
            first +
                "\n\nEvidence tool request refused: provider error (evidence): invalid closed "
                "evidence request: unknown variant `git_log`, expected `git_status` or "
                "`git_diff`\nUse only an exact allowed request, or return the final verdict.");
}

TEST(GitEvidenceTest, AFifthRequestEndsTheQuestion) {
  Repo repo;
  // Four requests are served and the fifth fails, so the model is asked five times in all.
  ScriptedTurns valid{std::vector<std::string>(5, "{\"tool\":\"git_status\"}"), {}};
  auto exhausted =
      serve_evidence_turns("P", EvidenceAnswer::decision, repo.worktree(), valid.turn());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), evidence("evidence tool retry limit exhausted"));
  EXPECT_EQ(valid.prompts.size(), 5u);
  // The closing words name the kind of answer awaited: a decision here, a verdict or an assessment
  // in the other cases.
  EXPECT_TRUE(valid.prompts[1].ends_with("\nNow return a decision or one exact allowed request."));

  ScriptedTurns refused{std::vector<std::string>(5, "{\"tool\":\"git_status\",\"x\":1}"), {}};
  auto last =
      serve_evidence_turns("P", EvidenceAnswer::assessment, repo.worktree(), refused.turn());
  ASSERT_FALSE(last);
  // When the last request is itself refused, that refusal is returned in place of the retry-limit
  // message.
  EXPECT_EQ(last.error(), evidence("closed evidence requests admit only the `tool` member"));
  EXPECT_TRUE(refused.prompts[1].ends_with(
      "\nUse only an exact allowed request, or return the final assessment."));

  // A failing turn ends the question with its own failure.
  ScriptedTurns failing{{}, {}};
  // With no scripted answers the first call fails, and its error is returned unchanged rather than
  // fed back as a refusal.
  auto failed = serve_evidence_turns("P", EvidenceAnswer::verdict, std::nullopt, failing.turn());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ProviderError::invalid("over"));
}

}  // namespace
}  // namespace vantorel
