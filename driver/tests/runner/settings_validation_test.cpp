/*
 * Checks which combinations of run settings and named sessions are refused, and with what words.
 * In the table tests, refusal() turns identities into candidates, lets a case tune a RunShape and
 * returns the error text, empty when the settings pass. The session tests use a fixture whose
 * bind() does the like for a session named review, while record() plants an earlier record of it
 * in the same temporary store. The order of these calls matters within a test: a record stays in
 * force for later binds, and warnings pile up until the test ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/harness/harness_identity.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/history/session_store.hpp"
#include "driver/io/runner/run_settings_validation.hpp"

namespace bridlewick {
namespace {

// Pairs each full identity with the descriptor of its base harness, so qwen:deep keeps its variant
// in the identity while the lookup is made for the harness alone. The order is kept, and a chain
// depends on it.
std::vector<Candidate> candidates_of(std::vector<std::string> identities) {
  std::vector<Candidate> out;
  for (std::string& identity : identities) {
    out.push_back({identity, find_harness_descriptor(identity_base(identity))});
  }
  return out;
}

// One run's settings over a list of identities, tuned by a case.
struct Case {
  const char* name;
  std::vector<std::string> identities;
  // May be null, in which case the shape is left as refusal() built it. It runs last, so it can
  // override what was set before, session_set included.
  std::function<void(RunShape&)> tune;
  std::string expected;  // the refusal, or "" when every check passes
};

// Only the identities and the tuning of the case are used here; comparing with the expected text
// is left to the caller.
std::string refusal(const Case& c, std::optional<std::string> session = std::nullopt,
                    const FileConfig& config = {}) {
  ::base::testing::TempDir dir;
  std::vector<Candidate> candidates = candidates_of(c.identities);
  RunShape shape;
  shape.candidates = candidates;
  // The flag follows the session argument, but a table case may set it in its tuning while the
  // request still has no name. That is enough for the checks of settings against each other.
  shape.session_set = session.has_value();
  if (c.tune) c.tune(shape);
  // The temporary directory is new for each call and no sessions folder is made in it, so a name
  // given here has no earlier record.
  SessionRequest request{session, dir.path() / "sessions", dir.path()};
  // Warnings are dropped, as only the refusal is compared.
  auto result = validate_run_settings(shape, request, config, [](const std::string&) {});
  return result ? std::string() : fmt_driver_error(result.error());
}

TEST(RunSettingsValidation, EachCheckRefusesWithItsText) {
  // Where a shape breaks more than one rule, the expected text also fixes which check speaks
  // first, so reordering the checks can fail a case without any rule having changed. The huge
  // timeout of 18000000000000000000 s still fits an unsigned 64-bit number, whose largest value is
  // 18446744073709551615; what it exceeds is the range of a deadline.
  const Case cases[] = {
      {"chain with a batch, default mode",
       {"codex", "claude-code"},
       [](RunShape& s) { s.prompt_count = 2; },
       "the default run mode `fallback` is incompatible with a batch run (more than one prompt) "
       "over more than one harness: a chain tries harnesses in order for one prompt, while a "
       "batch fans one harness over many prompts; select one harness"},
      {"chain with resume, explicit mode",
       {"codex", "claude-code"},
       [](RunShape& s) {
         // The mode itself is not set, since a fresh shape already falls back along a chain. The
         // explicit flag changes only how the refusal names the mode: `--run-mode fallback` here,
         // the default run mode in the case above.
         s.resume_set = true;
         s.run_mode_explicit = true;
       },
       "`--run-mode fallback` is incompatible with --resume/--fork over more than one harness: a "
       "resumed session belongs to one specific harness, so it cannot fall through to another; "
       "select that harness alone, use --session (which binds to the chain's anchor), or pass "
       "--run-mode parallel"},
      {"control without a session even on a harness without control",
       {"qwen"},
       [](RunShape& s) { s.control = true; },
       "--control requires --session <NAME>: a run with no caller-owned handle has no address an "
       "`bridlewick interrupt` process could resolve"},
      {"control over two in parallel",
       {"codex", "claude-code"},
       [](RunShape& s) {
         // A session is set because control without one is refused with another text, as the case
         // before shows.
         s.control = true;
         s.session_set = true;
         s.run_mode = RunMode::Parallel;
       },
       "--control needs exactly one harness in the parallel run mode (control drives one live "
       "turn), but these were selected: codex, claude-code. Use --run-mode fallback to bind "
       "control to a priority chain"},
      {"control in a chain with a harness without control",
       {"codex", "qwen"},
       [](RunShape& s) {
         // The mode stays a chain, so two harnesses are allowed, but then every one of them must
         // have turn control. Codex has it, so the refusal names qwen.
         s.control = true;
         s.session_set = true;
       },
       "harness `qwen` has no out-of-band turn control, so --control cannot be honored "
       "(control-capable: claude-code, codex, opencode, goose, crush, copilot)"},
      {"control with stream on a server harness",
       {"opencode"},
       [](RunShape& s) {
         s.control = true;
         s.session_set = true;
         s.stream = true;
       },
       "harness `opencode` submits its controlled turn to a server rather than running its CLI, "
       "so there is no line-by-line output to stream; drop --stream (the report still carries "
       "the turn's transcript)"},
      {"control on a server harness whose mode carries environment",
       {"opencode"},
       [](RunShape& s) {
         // Stream is set here too, and on its own it would give the refusal of the case above. The
         // text about the mode shows that the mode is checked before the stream.
         s.control = true;
         s.session_set = true;
         s.stream = true;
         s.mode = PermissionMode::Edit;
       },
       "harness `opencode` carries `--mode edit` in its own configuration environment, and a "
       "controlled turn does not hand that environment to the server it is submitted to — so "
       "the turn would run under the server's own policy rather than the one asked for. Use "
       "--mode default (deny and continue) or --mode bypass, or drop --control"},
      {"control with an explicit json format on claude-code",
       {"claude-code"},
       [](RunShape& s) {
         // The refusal rests on the format being an explicit choice: control needs stream-json,
         // and the chosen json is reported and not silently replaced.
         s.control = true;
         s.session_set = true;
         s.explicit_format = OutputFormat::Json;
       },
       "harness `claude-code` needs output format `stream-json` for --control, but `json` was "
       "selected; drop the explicit --output-format"},
      {"control with schema",
       {"claude-code"},
       [](RunShape& s) {
         s.control = true;
         s.session_set = true;
         s.schema_set = true;
       },
       "--control cannot be combined with --schema: the structured-output retry loop re-prompts, "
       "which would need a second turn on the control channel's open stdin"},
      {"two models and a session",
       {"codex"},
       [](RunShape& s) {
         // One harness and one prompt leave the second model as the only thing that clashes with
         // the session.
         s.model_count = 2;
         s.session_set = true;
       },
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--session (a named session is tied to one model, so it cannot fan out over several)"},
      {"two models and two prompts",
       {"codex"},
       [](RunShape& s) {
         // Two models clash with both the batch and the session. The batch is the one named, so it
         // is checked before the session.
         s.model_count = 2;
         s.prompt_count = 2;
         s.session_set = true;
       },
       "a multi-model run (more than one --model / config `models`) is incompatible with a batch "
       "run (more than one prompt) (a batch shares one cacheable prefix, which is per "
       "harness/model — fan out over models or over prompts, not both)"},
      {"batch over two in parallel",
       {"codex", "qwen"},
       [](RunShape& s) {
         // Parallel is needed to reach this text, because in a chain the first case's refusal
         // would come instead. The 2 in the message counts harnesses, not the three prompts.
         s.prompt_count = 3;
         s.run_mode = RunMode::Parallel;
       },
       "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is "
       "per harness/model), but 2 were selected: codex, qwen. Select one with --harness <id>"},
      {"batch with resume",
       {"codex"},
       [](RunShape& s) {
         s.prompt_count = 2;
         s.resume_set = true;
       },
       "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
       "continue a single session with a single prompt)"},
      {"resume over two",
       {"codex", "qwen"},
       [](RunShape& s) {
         // Parallel again keeps the chain's own refusal of a resume, seen in the second case, out
         // of the way.
         s.resume_set = true;
         s.run_mode = RunMode::Parallel;
       },
       "--resume needs exactly one harness (a session belongs to one harness), but 2 were "
       "selected: codex, qwen"},
      {"fork on a harness that cannot",
       {"codex"},
       [](RunShape& s) {
         // Fork counts only together with resume. The next case sets fork alone on the same
         // harness and passes.
         s.resume_set = true;
         s.fork = true;
       },
       "harness `codex` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, opencode"},
      {"fork without resume is ignored", {"codex"}, [](RunShape& s) { s.fork = true; }, ""},
      {"stream over two in parallel",
       {"codex", "claude-code"},
       [](RunShape& s) {
         // The mode is what makes this a refusal: the next case streams over the same two
         // harnesses in a chain and passes.
         s.stream = true;
         s.run_mode = RunMode::Parallel;
       },
       "invalid --stream: --stream runs a single harness; select exactly one with --harness "
       "<id>, or use --run-mode fallback to stream the first candidate that runs (a "
       "multi-harness parallel stream would interleave unrelated event streams on one stdout)"},
      {"stream over two in a chain passes",
       {"codex", "claude-code"},
       [](RunShape& s) { s.stream = true; },
       ""},
      {"stream with schema",
       {"codex"},
       [](RunShape& s) {
         s.stream = true;
         s.schema_set = true;
       },
       "invalid --stream: --stream is incompatible with --schema: structured-output validation "
       "and its retry loop need the complete answer, not an incremental stream."},
      {"a mode the harness lacks",
       {"codex"},
       [](RunShape& s) { s.mode = PermissionMode::Edit; },
       "harness `codex` does not support `--mode edit`. supported modes: read-only, plan, "
       "default, auto, bypass"},
      {"a mode that promises a gate crush lacks",
       {"crush"},
       [](RunShape& s) { s.mode = PermissionMode::Plan; },
       "harness `crush` does not support `--mode plan`: `crush run` approves every permission "
       "request itself, so it has no gate to hold that mode to; its default and bypass modes "
       "both run every tool call. supported modes: default, bypass"},
      {"a mode goose cannot run headless",
       {"claude-code", "goose"},
       [](RunShape& s) { s.mode = PermissionMode::Auto; },
       "harness `goose` does not support `--mode auto`: goose asks for approval of the tool calls "
       "it judges risky in that mode (GOOSE_MODE=smart_approve), and a headless `goose run` "
       "cannot ask: it stops the whole turn at the first such call (\"Tool approval required in "
       "non-interactive mode\", exit 1); use bypass (every call allowed, GOOSE_MODE=auto). "
       "supported modes: bypass"},
      // goose's default stops the whole turn at a guarded call headless; its dialogue denies it.
      {"goose's default without control",
       {"goose"},
       [](RunShape& s) { s.mode = PermissionMode::Default; },
       "harness `goose` does not support `--mode default`: goose asks for approval of its "
       "guarded tool calls in that mode (GOOSE_MODE=approve), and a headless `goose run` cannot "
       "ask: it stops the whole turn at the first such call (\"Tool approval required in "
       "non-interactive mode\", exit 1) instead of denying it, and the rules that would deny a "
       "call live in your own goose configuration, not in one turn; use bypass (every call "
       "allowed, GOOSE_MODE=auto), or --control, whose dialogue denies each guarded call. "
       "supported modes: bypass"},
      {"timeout 0 skips the test", {"codex"}, [](RunShape& s) { s.timeout = 0; }, ""},
      {"a timeout past the clock",
       {"codex"},
       [](RunShape& s) { s.timeout = 18'000'000'000'000'000'000ull; },
       "timeout 18000000000000000000s is too large to represent as a deadline on this platform"},
      {"reasoning on a harness without a delivery",
       {"codex", "qwen"},
       [](RunShape& s) { s.reasoning = "high"; },
       "harness `qwen` cannot take a reasoning/effort setting headlessly: it exposes no "
       "reasoning flag (effort is provider/model config there). harnesses that can: claude-code, "
       "codex, copilot, cursor"},
  };
  // The whole text is compared, so a change of wording in any of these refusals has to be made
  // here as well. A passing case expects the empty string.
  for (const Case& c : cases) EXPECT_EQ(refusal(c), c.expected) << c.name;
}

// goose's default runs where its control dialogue answers the approvals it asks for; its auto,
// whose risk judgement no one answers for, is refused there too.
TEST(RunSettingsValidation, GoosesDefaultRunsOnlyUnderControl) {
  // Builds the tuning for one mode under control. The mode is captured by copy because the
  // returned function outlives this call.
  const auto controlled = [](PermissionMode mode) {
    return [mode](RunShape& s) {
      s.mode = mode;
      s.control = true;
    };
  };
  // The name "s" makes refusal() set session_set, without which control would be refused for want
  // of a session before the mode mattered.
  EXPECT_EQ(refusal({"default", {"goose"}, controlled(PermissionMode::Default), ""}, "s"), "");
  // The list of supported modes at the end depends on control: it reads default, bypass here, but
  // only bypass for the same harness in the table.
  EXPECT_EQ(refusal({"auto", {"goose"}, controlled(PermissionMode::Auto), ""}, "s"),
            "harness `goose` does not support `--mode auto`: goose asks for approval of the tool "
            "calls it judges risky in that mode (GOOSE_MODE=smart_approve), and a headless `goose "
            "run` cannot ask: it stops the whole turn at the first such call (\"Tool approval "
            "required in non-interactive mode\", exit 1); use bypass (every call allowed, "
            "GOOSE_MODE=auto). supported modes: default, bypass");
}

TEST(RunSettingsValidation, AVariantsConfiguredReasoningCountsForItsIdentityOnly) {
  FileConfig config;
  // The reasoning is set on the variant deep alone, and qwen has no way to take one. So qwen:deep
  // must be refused while plain qwen, which inherits nothing from its variant, passes.
  config.harness["qwen"].variant["deep"].reasoning = "high";
  // Only the fact of a refusal is checked here, and the null tuning leaves the shape untouched.
  EXPECT_NE(refusal({"variant", {"qwen:deep"}, nullptr, ""}, std::nullopt, config), "");
  EXPECT_EQ(refusal({"bare id", {"qwen"}, nullptr, ""}, std::nullopt, config), "");
}

// Holds one temporary project with its session store for the length of a test. What record()
// writes is what a later bind() finds, because both use the same store folder, project and session
// name.
class SessionBindingTest : public ::testing::Test {
 protected:
  ::base::testing::TempDir dir;
  // Collects the lines of every bind() in a test and is not cleared between them, so a count is
  // valid only for the calls made so far.
  std::vector<std::string> warnings;

  // Runs the session check for the name review and returns its result unchanged. An empty cwd
  // means the temporary directory itself.
  DriverResult<std::optional<SessionBinding>> bind(
      std::vector<std::string> identities, std::function<void(RunShape&)> tune = {},
      std::optional<ControlMechanism> control = {},
      std::optional<std::filesystem::path> cwd = std::nullopt) {
    candidates = candidates_of(std::move(identities));
    RunShape shape;
    shape.candidates = candidates;
    // Set before the tuning runs, so a case starts as a run with a named session.
    shape.session_set = true;
    if (tune) tune(shape);
    SessionRequest request{"review", dir.path() / "store", cwd.value_or(dir.path())};
    // Control reaches the check as a mechanism of its own; bind() does not set the control flag of
    // the shape from it.
    return validate_session(request, shape, control,
                            [&](const std::string& line) { warnings.push_back(line); });
  }

  // Writes a session record as an earlier run would have left it, with the token tok-1. A second
  // call in the same test goes to the same path, whatever the harness, as the path depends on
  // store, project and name only.
  void record(const std::string& identity, const std::string& version = "0.2",
              SessionOrigin origin = SessionOrigin::headless) {
    // The record is filed under the resolved path of the project. bind() passes the folder as
    // spelled, so the two meet only because the check resolves it as well.
    const auto project = std::filesystem::canonical(dir.path());
    const auto file = session_record_path(dir.path() / "store", project, "review").value();
    // A failed ASSERT leaves only this helper; the calling test goes on and would then fail in its
    // bind().
    ASSERT_TRUE(write_session_record(file, project, identity, "review", "tok-1", std::nullopt,
                                     std::nullopt, origin));
    // The writer puts version "0.2" in the file, so another version is made by editing the text.
    // The five characters replaced are the three of 0.2 and its two quotes; without such a match
    // the replace would throw.
    if (version != "0.2") {
      std::string text = ::base::testing::read_file_text(file);
      text.replace(text.find("\"0.2\""), 5, "\"" + version + "\"");
      ::base::testing::write_file_text(file, text);
    }
  }

  // Kept in the fixture so that the list passed to the check is still alive after bind() returns.
  // The next bind() replaces it.
  std::vector<Candidate> candidates;
};

TEST_F(SessionBindingTest, AChainBindsTheRecordedIdentityElseTheFirstCapable) {
  // No record exists yet, so the first harness able to carry a session is taken: crush is passed
  // over, and qwen wins over codex by its place in the list.
  auto fresh = bind({"crush", "qwen", "codex"});
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->identity, "qwen");  // crush exposes no session id
  EXPECT_FALSE((*fresh)->continuing);

  // Qwen now stands first and is capable, yet the recorded codex must be chosen, because the
  // conversation to be continued lives there.
  record("codex");
  auto recorded = bind({"qwen", "codex", "claude-code"});
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ((*recorded)->identity, "codex");
  EXPECT_TRUE((*recorded)->continuing);
  EXPECT_EQ((*recorded)->token, "tok-1");
}

TEST_F(SessionBindingTest, AnOldRecordCountsAsAbsentAndAnotherHarnessIsRefused) {
  // The record names codex while the run asks for qwen. Had the old record counted, this would be
  // the mismatch refused below, so a fresh binding proves that it was passed over.
  record("codex", "0.1");
  auto fresh = bind({"qwen"});
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE((*fresh)->continuing);

  // The same record in the current version now binds the name to codex, and a run without codex
  // among its harnesses is refused.
  record("codex");
  auto mismatch = bind({"qwen"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(fmt_driver_error(mismatch.error()),
            "session `review` was created on harness `codex`, so it cannot be continued on `qwen` "
            "(a named session is bound to one harness; use a different --session name)");
}

// The session is the project's whatever spelling of its folder the run is given; a folder that
// does not resolve is refused before anything is read.
TEST_F(SessionBindingTest, TheSessionBelongsToTheCanonicalProject) {
  record("codex");
  // The link lies inside the directory it points to, so following it leads back to the same
  // project.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  // The first spelling passes through store and back out. It resolves only because record() has
  // already created that folder, so the record has to be written before this loop.
  for (const auto& spelling : {dir.path() / "." / "store" / "..", dir.path() / "link"}) {
    auto bound = bind({"codex"}, {}, {}, spelling);
    ASSERT_TRUE(bound && *bound) << spelling;
    EXPECT_TRUE((*bound)->continuing) << spelling;
    EXPECT_EQ((*bound)->project, std::filesystem::canonical(dir.path()).string());
  }
  // The folder gone is never created, so its path cannot be resolved and no project can be named
  // for the session.
  auto missing = bind({"codex"}, {}, {}, dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_driver_error(missing.error()),
            "session `review` belongs to the project it runs in, and its working directory `" +
                (dir.path() / "gone").string() +
                "` cannot be resolved: No such file or directory (os error 2)");
}

TEST_F(SessionBindingTest, RefusalsOfTheSessionCheck) {
  // The mode is the cause: in a chain the same two harnesses would be allowed, and the session
  // would be bound to the first one able to carry it.
  auto two = bind({"codex", "qwen"}, [](RunShape& s) { s.run_mode = RunMode::Parallel; });
  ASSERT_FALSE(two);
  EXPECT_EQ(fmt_driver_error(two.error()),
            "--session needs exactly one harness in the parallel run mode (a named session "
            "belongs to one harness), but 2 were selected: codex, qwen. Use --run-mode fallback "
            "to bind a named session to a priority chain (it anchors to the first "
            "session-capable harness).");
  // With crush as the only candidate there is no later one to pass on to, unlike in the chain
  // test, so its lack of a session id becomes a refusal.
  auto incapable = bind({"crush"});
  ASSERT_FALSE(incapable);
  EXPECT_EQ(fmt_driver_error(incapable.error()),
            "harness `crush` does not support --session: `crush run` prints no session id, and "
            "`crush session last` names the folder's latest session, which may be another "
            "turn's that ran there meanwhile, so a named handle cannot be mapped to it. "
            "supported: claude-code, codex, opencode, goose, qwen, copilot, cursor");
  auto batch = bind({"codex"}, [](RunShape& s) { s.prompt_count = 2; });
  ASSERT_FALSE(batch);
  EXPECT_EQ(fmt_driver_error(batch.error()),
            "--session cannot be combined with a batch run (more than one prompt): a named "
            "session is one continued conversation, not a fan-out");
}

TEST_F(SessionBindingTest, ControlledSessionsOnMechanismsWithoutResume) {
  // Under control a harness with a mechanism may carry a session even without a session id.
  auto fresh = bind({"goose"}, {}, ControlMechanism::AcpCancel);
  ASSERT_TRUE(fresh && *fresh);
  // Counted before the second bind(), which would add its own lines to the same list.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "bridlewick: warning: session `review` starts a NEW conversation on `goose`, and its "
            "control mechanism `acp-cancel` implements no resume request — so the next "
            "`--control --session review` turn will be refused rather than silently starting "
            "over. Mechanisms that continue a session under --control: claude-code, codex");
  // With a record in place the same call turns from a new conversation with a warning into a
  // continued one, which this mechanism cannot do, and is refused.
  record("goose");
  auto continuing = bind({"goose"}, {}, ControlMechanism::AcpCancel);
  ASSERT_FALSE(continuing);
  // The first 58 characters are compared, which end inside the word after the harness name; the
  // rest of the text is left open.
  EXPECT_EQ(fmt_driver_error(continuing.error()).substr(0, 58),
            "session `review` cannot be continued on harness `goose` un");
}

// A session goes on where it was opened: opencode's server continues what it opened, under
// control, and nothing else; no other tool's server session is continued headless. The refusals
// name the place, and only the one under control says --control (a caller then drops it).
TEST_F(SessionBindingTest, ASessionIsContinuedOnlyWhereItWasOpened) {
  struct Case {
    const char* name;
    const char* harness;
    SessionOrigin origin;
    std::optional<ControlMechanism> control;
    const char* refusal;  // its opening words; none: bound
  };
  // For opencode the four cases cover both origins with and without control, and only a headless
  // session under control is refused. Goose shows that a server origin without control is not
  // accepted for every harness.
  const Case cases[] = {
      {"a server's session under control", "opencode", SessionOrigin::server,
       ControlMechanism::OpencodeHttp, nullptr},
      {"a server's session without control", "opencode", SessionOrigin::server, std::nullopt,
       nullptr},
      {"a headless session without control", "opencode", SessionOrigin::headless, std::nullopt,
       nullptr},
      {"a headless session under control", "opencode", SessionOrigin::headless,
       ControlMechanism::OpencodeHttp,
       "session `review` cannot be continued on harness `opencode` under --control: it was opened "
       "by the tool's headless run"},
      {"another tool's server session without control", "goose", SessionOrigin::server,
       std::nullopt,
       "session `review` was opened on `goose`'s own server, which keeps its conversations apart "
       "from the tool's headless run, so it goes on only there, and bridlewick continues no "
       "`goose` conversation on that server; nothing was run. Pass another --session name to "
       "open a new conversation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round writes over the record of the round before, so the bind() that follows sees only
    // this case's harness and origin.
    record(c.harness, "0.2", c.origin);
    auto bound = bind({c.harness}, {}, c.control);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(bound && *bound) << fmt_driver_error(bound.error());
      EXPECT_TRUE((*bound)->continuing);
      // A continuing binding carries the record it was made from, and the origin has to come back
      // from the file as it was written.
      EXPECT_EQ((*bound)->record->origin, c.origin);
    } else {
      ASSERT_FALSE(bound);
      EXPECT_TRUE(fmt_driver_error(bound.error()).starts_with(c.refusal))
          << fmt_driver_error(bound.error());
    }
  }
  // Covers all the rounds at once, since the list is never cleared. The streamed front() is
  // evaluated only when the check fails, and then the list has a first line.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

TEST_F(SessionBindingTest, AnExplicitFormatMustCarryTheSessionId) {
  // The binding is made by hand with nothing but an identity, so the format check is tested
  // without a store or a record.
  SessionBinding binding;
  binding.identity = "qwen";
  auto refused = validate_session_format(binding, OutputFormat::Text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_driver_error(refused.error()),
            "harness `qwen` cannot capture --session under explicitly selected output format "
            "`text`: its session id is emitted only in stream-json, json. Remove "
            "--output-format/config `output_format` to let bridlewick select a session-bearing "
            "format");
  EXPECT_TRUE(validate_session_format(binding, OutputFormat::Json));
  // opencode asked for stream-json prints its json lines, which carry the session.
  binding.identity = "opencode";
  // Stream-json is accepted for opencode though its output is its own json lines, while plain
  // text, which carries no session id, is refused as it is for qwen.
  EXPECT_TRUE(validate_session_format(binding, OutputFormat::StreamJson));
  EXPECT_FALSE(validate_session_format(binding, OutputFormat::Text));
}

}  // namespace
}  // namespace bridlewick
