/*
 * Checks the functions that carry one request to a command provider's child and read its reply,
 * using small `sh` scripts as the children. A call writes the request as a line on the child's
 * standard input, collects its output and exit status, and turns them into a payload or a
 * `ProviderError`. Started children are noted in `provider.spawn.spawned`, which the tests read to
 * see what ran and whether it was reaped. An optional spawn hook can change the command before the
 * start and group the child after it. Large transfers, broken pipes and failed hooks are covered
 * as well.
 */
#include "judge/command/command_roles.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/proc/child_process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// A stand-in command: one shell script run as `sh -c`.
CommandProvider script(std::string text) {
  return CommandProvider{{"sh", "-c", std::move(text)}};
}

// Reads its request whole, then prints `reply`.
CommandProvider replying(std::string_view reply) {
  // Draining the input first lets the parent finish its write without a broken pipe. The reply
  // sits between single quotes, so it must not contain one, and `%s` keeps its backslashes for the
  // JSON reader.
  return script("cat >/dev/null; printf '%s' '" + std::string(reply) + "'");
}

// A killed or exited child keeps its pid until it is waited for, so only ESRCH proves the reaping;
// a successful probe may mean a zombie.
bool reaped(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// The error expected when the child itself failed, by exit status or by signal.
ProviderError protocol(std::string role, std::string message) {
  return ProviderError::provider(std::move(role), std::move(message),
                                 ProviderFailureKind::Protocol);
}

// A reply that came but could not be read.
ProviderError unreadable(std::string role, std::string message) {
  return ProviderError::unreadable_answer(std::move(role), std::move(message));
}

const Skill kSkill{"agent", ".", "Be brief."};
const std::vector<TranscriptMessage> kMessages = {
    TranscriptMessage{MessageRole::user, "Fix the bug.", {}}};

TEST(CommandRoles, TheRequestLineReachesTheChildAndItsReplyComesBack) {
  base::testing::TempDir dir;
  const auto request_file = dir.path() / "request";
  // The script saves its input byte for byte, so the test can compare what the child really
  // received with what the writer produces.
  CommandProvider provider =
      script("cat > '" + request_file.string() +
             "'; printf '%s' "
             "'{\"message\":\"ok\",\"done\":true,\"events\":[{\"kind\":\"k\"}]}'");
  const RespondRequest request{kSkill, kMessages, "scope-skill"};
  auto reply = run_command_respond(provider, request);
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  EXPECT_EQ(*reply, (RespondPayload{"ok", true, std::nullopt, {ToolEvent{"k"}}}));
  // The child gets the serialized request plus exactly one newline, which ends the line.
  EXPECT_EQ(base::testing::read_file_text(request_file), write_provider_request(request) + "\n");

  ASSERT_EQ(provider.spawn.spawned.size(), 1u);
  const SpawnedProcess& record = provider.spawn.spawned[0];
  EXPECT_EQ(record.role, "respond");
  // The program is noted as the command's first word was written, not as a path found through
  // PATH.
  EXPECT_EQ(record.program, "sh");
  EXPECT_FALSE(record.judge_side);
  // The note comes from a spawn hook, and none is installed here.
  EXPECT_EQ(record.group_note, std::nullopt);
  EXPECT_EQ(record.judge_label, std::nullopt);
  EXPECT_TRUE(reaped(record.pid));

  // A reply may also be an array whose items are read by position: the message first, then the
  // done flag.
  CommandProvider user = replying(R"(["Next, please.",true])");
  auto next = run_command_user(user, UserRequest{"A tester.", kMessages, std::nullopt});
  ASSERT_TRUE(next) << fmt_provider_error(next.error());
  EXPECT_EQ(*next, (UserPayload{"Next, please.", true, std::nullopt}));
  ASSERT_EQ(user.spawn.spawned.size(), 1u);
  EXPECT_EQ(user.spawn.spawned[0].role, "user");
  EXPECT_TRUE(user.spawn.spawned[0].judge_side);
}

TEST(CommandRoles, SupervisorDecisionsAndTheCompletionRule) {
  SupervisorQuery query;
  query.task = "T";
  query.persona = "P";
  query.worktree = "/w";
  struct Case {
    const char* reply;
    // Holds either the decision or the text of the refusal, and the loop picks its checks by which
    // one is there.
    std::expected<SupervisorDecision, std::string> decision;
  };
  const std::string refused(kCompletedNeedsReason);
  // A message of spaces alone counts as no instruction, while `  Add a test.  ` is passed on with
  // its spaces. Completion needs a reason that is not blank and no message at all: even an empty
  // message beside a good reason is refused.
  const Case cases[] = {
      {R"({"completion":true,"reason":"all done","usage":{"input_tokens":1}})",
       SupervisorDecision{SupervisorDecision::Done{"all done"}}},
      {R"({"completion":false,"message":"  Add a test.  ","reason":"r"})",
       SupervisorDecision{SupervisorDecision::Continue{"  Add a test.  ", "r"}}},
      {R"({"completion":false,"message":"   "})",
       SupervisorDecision{SupervisorDecision::NoInstruction{""}}},
      {R"([false,null,"stuck"])", SupervisorDecision{SupervisorDecision::NoInstruction{"stuck"}}},
      {R"({"completion":true,"reason":"   "})", std::unexpected(refused)},
      {R"({"completion":true,"reason":"done","message":""})", std::unexpected(refused)},
  };
  for (const Case& c : cases) {
    CommandProvider provider = replying(c.reply);
    auto reply = run_command_supervisor(provider, SupervisorRequest{query, kMessages, "s-user"});
    if (c.decision) {
      ASSERT_TRUE(reply) << c.reply << ": " << fmt_provider_error(reply.error());
      EXPECT_EQ(reply->decision, *c.decision) << c.reply;
    } else {
      ASSERT_FALSE(reply) << c.reply;
      EXPECT_EQ(reply.error(), unreadable("supervisor", c.decision.error())) << c.reply;
    }
  }
}

// Each query meets a reply of the right or the wrong kind, through the plain wrapper and through
// the one with evidence.
TEST(CommandRoles, JudgeWrappersCheckTheValueKind) {
  const JudgeQuery boolean{"It builds.", JudgeKind::boolean, std::nullopt};
  const JudgeQuery numeric{"Quality", JudgeKind::numeric, std::pair{0.0, 10.0}};
  const EvidenceContext evidence{"/w", {"/h/1.jsonl"}, {"notes.md"}};

  CommandProvider three = replying(R"({"value":3,"reason":"r"})");
  auto scored = judge_by_command(three, numeric, kMessages);
  ASSERT_TRUE(scored) << fmt_provider_error(scored.error());
  EXPECT_EQ(*scored, (JudgePayload{3.0, "r", std::nullopt}));
  // The two wrappers word the same mismatch differently: the one with evidence gives a general
  // text, the plain one names both the expected and the received kind.
  EXPECT_EQ(judge_by_command_with_evidence(three, boolean, kMessages, evidence).error(),
            unreadable("judge", "verdict value has the wrong type"));
  EXPECT_EQ(judge_by_command(three, boolean, kMessages).error(),
            unreadable("judge", "expected a boolean verdict value, got a number"));

  CommandProvider yes = replying(R"({"value":true})");
  EXPECT_EQ(judge_by_command(yes, numeric, kMessages).error(),
            unreadable("judge", "expected a numeric verdict value, got a boolean"));
  EXPECT_EQ(judge_by_command_with_evidence(yes, numeric, kMessages, evidence).error(),
            unreadable("judge", "verdict value has the wrong type"));
  // The kind can only be checked once the reply is there, so both mismatches above started a child
  // and left a record.
  EXPECT_EQ(yes.spawn.spawned.size(), 2u);

  // A numeric query without a scale starts nothing.
  const JudgeQuery unscaled{"Quality", JudgeKind::numeric, std::nullopt};
  // The missing scale is found before the spawn, so the count below stays at 2.
  EXPECT_EQ(fmt_provider_error(judge_by_command(yes, unscaled, kMessages).error()),
            "invalid input: " + std::string(kNumericQueryNeedsScale));
  EXPECT_EQ(yes.spawn.spawned.size(), 2u);

  // The evidence the child reads: artifacts made absolute against the worktree.
  base::testing::TempDir dir;
  const auto request_file = dir.path() / "request";
  // Writing with `>` replaces the file on each run, so the second comparison sees only the second
  // request.
  CommandProvider recording =
      script("cat > '" + request_file.string() + "'; echo '{\"value\":true}'");
  ASSERT_TRUE(judge_by_command_with_evidence(recording, boolean, {}, evidence));
  EXPECT_EQ(base::testing::read_file_text(request_file),
            R"({"op":"judge","kind":"boolean","criterion":"It builds.","messages":[],)"
            R"("evidence":{"worktree":"/w","history_files":["/h/1.jsonl"],)"
            R"("artifacts":["/w/notes.md"]}})"
            "\n");
  // An evidence context with nothing in it leaves the `evidence` key out of the line altogether,
  // instead of writing an empty object.
  ASSERT_TRUE(judge_by_command_with_evidence(recording, boolean, {}, EvidenceContext{}));
  EXPECT_EQ(base::testing::read_file_text(request_file),
            R"({"op":"judge","kind":"boolean","criterion":"It builds.","messages":[]})"
            "\n");
}

TEST(CommandRoles, AssessmentTextMustNotBeBlank) {
  // The script prints the backslash and `n` literally, and the JSON reader turns them into a
  // newline, so the text is not empty but blank.
  CommandProvider blank = replying(R"({"text":"\n"})");
  EXPECT_EQ(run_command_assess(blank, AssessRequest{"Summarize.", kMessages}).error(),
            unreadable("assess", std::string(kEmptyAssessment)));
  CommandProvider padded = replying(R"({"text":"\nGood work.\n"})");
  auto reply = run_command_assess(padded, AssessRequest{"Summarize.", kMessages});
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  // The blank check does not trim what it returns: both newlines around the text survive.
  EXPECT_EQ(reply->text, "\nGood work.\n");
}

TEST(CommandRoles, UnsuccessfulChildrenAndUnreadableReplies) {
  struct Case {
    const char* script;
    std::string message;
    bool unreadable;  // a reply that came but could not be read, not a failed child
  };
  const Case cases[] = {
      // A valid reply does not rescue a failed exit: the child failed, its reply was read.
      {"cat >/dev/null; echo '{\"message\":\"m\"}'; printf '  went wrong \\n' >&2; exit 3",
       "provider exited with exit status: 3: went wrong", false},
      {"cat >/dev/null; kill -9 $$", "provider exited with signal: 9 (SIGKILL): ", false},
      {"cat >/dev/null; printf ' \\n\\t\\n'", std::string(kNoProviderOutput), true},
      {"cat >/dev/null; printf '{\"message\":\"a\"}\\n{\"message\":\"b\"}\\n'",
       "provider response was not valid JSON for `user`: trailing characters at line 2 column 1; "
       "got: {\"message\":\"a\"}\n{\"message\":\"b\"}",
       true},
      {"cat >/dev/null; printf 'log line\\n'",
       "provider response was not valid JSON for `user`: expected value at line 1 column 1; got: "
       "log line",
       true},
  };
  for (const Case& c : cases) {
    CommandProvider provider = script(c.script);
    auto reply = run_command_user(provider, UserRequest{"P", kMessages, std::nullopt});
    ASSERT_FALSE(reply) << c.script;
    EXPECT_EQ(reply.error(),
              c.unreadable ? unreadable("user", c.message) : protocol("user", c.message))
        << c.script;
  }

  // Invalid UTF-8 in the output is replaced before reading.
  CommandProvider lossy = script("cat >/dev/null; printf '{\"message\":\"a\\377b\"}'");
  auto reply = run_command_user(lossy, UserRequest{"P", kMessages, std::nullopt});
  ASSERT_TRUE(reply) << fmt_provider_error(reply.error());
  // The literal is split because a `b` straight after `\xbd` would be read as another hex digit of
  // the escape.
  EXPECT_EQ(reply->message,
            "a\xef\xbf\xbd"
            "b");
}

TEST(CommandRoles, AProgramThatCannotStartLeavesNoRecord) {
  // The name must not exist on PATH, since the test needs the start itself to fail.
  CommandProvider provider{{"tessaloom-no-such-provider", "--flag"}};
  auto reply = run_command_user(provider, UserRequest{"P", kMessages, std::nullopt});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            ProviderError::provider("user",
                                    "could not run provider `tessaloom-no-such-provider`: No such "
                                    "file or directory (os error 2). Is it installed and on PATH?",
                                    ProviderFailureKind::Spawn));
  // A record belongs to a child that started, so a failed start adds none.
  EXPECT_TRUE(provider.spawn.spawned.empty());
}

TEST(CommandRoles, LargeRequestsAndOutputsNeverStall) {
  // A four-mebibyte conversation reaches a child that reads it whole.
  const std::vector<TranscriptMessage> big = {
      TranscriptMessage{MessageRole::user, std::string(4 << 20, 'x'), {}}};
  const RespondRequest request{kSkill, big, std::nullopt};
  // The child answers with the number of bytes it read. That must equal the length of the
  // serialized request plus one for the closing newline, so a request cut short would show up as a
  // smaller number.
  CommandProvider counting = script("n=$(wc -c); printf '{\"message\":\"%s\"}' \"$n\"");
  auto counted = run_command_respond(counting, request);
  ASSERT_TRUE(counted) << fmt_provider_error(counted.error());
  EXPECT_EQ(counted->message, std::to_string(write_provider_request(request).size() + 1));

  // A mebibyte of standard error before the child reads anything.
  CommandProvider chatty = script(
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; cat >/dev/null; echo '{\"message\":\"m\"}'");
  auto chatted = run_command_respond(chatty, request);
  ASSERT_TRUE(chatted) << fmt_provider_error(chatted.error());
  EXPECT_EQ(chatted->message, "m");
}

TEST(CommandRoles, AChildThatNeverReadsGivesTheBrokenPipeAndIsReaped) {
  // The request has to be larger than a pipe's buffer. A small one could be written in full before
  // the child exits or closes its input, and no broken pipe would be seen.
  const std::vector<TranscriptMessage> big = {
      TranscriptMessage{MessageRole::user, std::string(1 << 20, 'x'), {}}};
  // One exits at once; the other closes its input and lingers, and is killed when dropped, long
  // before its sleep would end.
  for (const char* text : {"exit 0", "exec 0<&-; sleep 300"}) {
    CommandProvider provider = script(text);
    const auto started = std::chrono::steady_clock::now();
    auto reply = run_command_respond(provider, RespondRequest{kSkill, big, std::nullopt});
    // Finishing within the bound shows that the call does not wait for the 300-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, base::testing::kHangBound) << text;
    ASSERT_FALSE(reply) << text;
    // The failed write decides the error, even for the script that exits with status 0, and it
    // carries no failure kind.
    EXPECT_EQ(reply.error(),
              ProviderError::provider(
                  "respond", "could not write request: Broken pipe (os error 32)", std::nullopt))
        << text;
    // Unlike a program that could not start, this child did run, so its record stays although the
    // call failed.
    ASSERT_EQ(provider.spawn.spawned.size(), 1u);
    EXPECT_TRUE(reaped(provider.spawn.spawned[0].pid)) << text;
  }
}

// The judge member engine's hook as the host supplies it: its driver configuration for the
// worker's own turns, the scratch directory on every child, and that directory as the note.
class MemberHook : public SpawnHook {
 public:
  // The context is noted before the failure check, so a refused preparation is seen too. The
  // arguments are added for worker turns only, while the scratch directory goes to every child
  // that gets this far.
  std::expected<void, base::FsError> prepare(base::ChildSpec& command,
                                             const SpawnContext& context) override {
    std::lock_guard lock(mutex);
    seen.push_back(context);
    // EACCES reaches the caller's message as `Permission denied (os error 13)`.
    if (fail_prepare) return std::unexpected(base::FsError::from_errno(EACCES));
    if (!context.judge_side) {
      command.args.push_back("--config");
      command.args.push_back("/member/bridlewick.toml");
    }
    command.env_add.emplace_back("TESSALOOM_SCRATCH_DIR", "/member/scratch");
    return {};
  }

  // Takes a child that is already running. Its pid is kept before the failure check, so the test
  // can still look for the process after a failed grouping.
  std::expected<std::optional<std::string>, base::FsError> group(const base::ChildProcess& child,
                                                                 const SpawnContext&) override {
    std::lock_guard lock(mutex);
    grouped_pid = static_cast<std::uint32_t>(child.pid());
    // An error made from its own text has no errno, so the message ends at `no such group`.
    if (fail_group) return std::unexpected(base::FsError::own("no such group"));
    return std::optional<std::string>("/member/scratch");
  }

  // The two callbacks hold this lock; the test reads and sets the fields below without it, between
  // its calls.
  std::mutex mutex;
  std::vector<SpawnContext> seen;
  std::uint32_t grouped_pid = 0;
  bool fail_prepare = false;
  bool fail_group = false;
};

TEST(CommandRoles, TheSpawnHookPreparesGroupsAndNotesEveryChild) {
  base::testing::TempDir dir;
  const auto program = dir.path() / "provider.sh";
  // The reply joins the child's arguments and its scratch variable with a bar, so the message
  // shows exactly what the hook changed.
  base::testing::write_file_text(
      program,
      "#!/bin/sh\ncat >/dev/null\nprintf '{\"message\":\"%s|%s\"}' \"$*\" "
      "\"$TESSALOOM_SCRATCH_DIR\"\n");
  // The script is started directly by its path, not through `sh`, so it needs the execute
  // permission.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The test keeps its own share of the hook, so it can change the flags after the provider has
  // taken it.
  auto hook = std::make_shared<MemberHook>();
  CommandProvider provider{{program.string(), "fixed"}};
  provider.spawn.hook = hook;

  auto worker = run_command_respond(provider, RespondRequest{kSkill, kMessages, std::nullopt});
  ASSERT_TRUE(worker) << fmt_provider_error(worker.error());
  // The hook's arguments come after the provider's own `fixed`.
  EXPECT_EQ(worker->message, "fixed --config /member/bridlewick.toml|/member/scratch");
  auto user = run_command_user(provider, UserRequest{"P", kMessages, std::nullopt});
  ASSERT_TRUE(user) << fmt_provider_error(user.error());
  EXPECT_EQ(user->message, "fixed|/member/scratch");

  // The hook is told the role, the program and the judge side, once for each child and in the
  // order of the calls.
  EXPECT_EQ(hook->seen, (std::vector<SpawnContext>{{"respond", program.string(), false},
                                                   {"user", program.string(), true}}));
  ASSERT_EQ(provider.spawn.spawned.size(), 2u);
  EXPECT_EQ(provider.spawn.spawned[0].group_note, "/member/scratch");
  EXPECT_FALSE(provider.spawn.spawned[0].judge_side);
  EXPECT_TRUE(provider.spawn.spawned[1].judge_side);

  hook->fail_prepare = true;
  auto unprepared = run_command_user(provider, UserRequest{"P", kMessages, std::nullopt});
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error(),
            ProviderError::provider("user",
                                    "the installed spawn hook could not prepare `" +
                                        program.string() + "`: Permission denied (os error 13)",
                                    ProviderFailureKind::Spawn));
  // Preparation comes before the start, so its failure leaves the two earlier records and adds
  // nothing.
  EXPECT_EQ(provider.spawn.spawned.size(), 2u);

  // A child whose grouping failed is killed and reaped before the call returns.
  hook->fail_prepare = false;
  hook->fail_group = true;
  // The script sleeps far longer than the test allows, so a quick return means the child was
  // killed and not waited out.
  CommandProvider sleeper = script("sleep 300");
  sleeper.spawn.hook = hook;
  const auto started = std::chrono::steady_clock::now();
  auto ungrouped = run_command_judge(
      sleeper, JudgeRequest{JudgeKind::boolean, "c", std::nullopt, kMessages, std::nullopt});
  EXPECT_LT(std::chrono::steady_clock::now() - started, base::testing::kHangBound);
  ASSERT_FALSE(ungrouped);
  EXPECT_EQ(ungrouped.error(),
            ProviderError::provider("judge",
                                    "the installed spawn hook could not group `sh`: no such group",
                                    ProviderFailureKind::Spawn));
  // This child did start, yet it leaves no record, because the grouping failed before one was
  // kept.
  EXPECT_TRUE(sleeper.spawn.spawned.empty());
  // Shows that the grouping step ran. It also guards the next check, since signalling pid 0 would
  // address the test's own process group.
  ASSERT_NE(hook->grouped_pid, 0u);
  EXPECT_TRUE(reaped(hook->grouped_pid));
}

TEST(CommandRoles, ArtifactPathsAreMadeAbsoluteAgainstTheWorktree) {
  const std::vector<std::string> artifacts = {"a.md", "/abs/b.md", "", "sub/../c"};
  // The join works on the text alone: `sub/../c` keeps its dots, an empty path becomes `/w/`, and
  // a path that is already absolute is left as it is.
  EXPECT_EQ(absolutize_paths(EvidenceContext{"/w", {}, artifacts}),
            (std::vector<std::string>{"/w/a.md", "/abs/b.md", "/w/", "/w/sub/../c"}));
  // A worktree that ends in a slash does not get a second one.
  EXPECT_EQ(absolutize_paths(EvidenceContext{"/w/", {}, {"a.md"}}),
            (std::vector<std::string>{"/w/a.md"}));
  // With no worktree there is nothing to join to, so relative and empty paths come back unchanged.
  EXPECT_EQ(absolutize_paths(EvidenceContext{std::nullopt, {}, artifacts}), artifacts);
}

}  // namespace
}  // namespace vantorel
