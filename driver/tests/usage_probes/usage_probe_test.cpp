// The usage probes against stand-in harnesses and a stand-in curl: what each family starts and
// writes, how it reads the answer back, and the words of every failure.
#include "driver/io/adapters/usage_probe.hpp"
#include "driver/io/adapters/usage_probes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace av = availability;

// Lets a test compare a failure's words without first checking which alternative the outcome
// holds. When the probe did not fail, the marker text comes back, so an equality check on the
// message fails readably instead of dereferencing a null pointer.
std::string message_of(const UsageProbeOutcome& outcome) {
  const auto* failed = std::get_if<av::ProbeFailed>(&outcome.availability);
  return failed ? failed->message : "<not a probe failure>";
}

// Fixture for the tests that start children. A test first calls script() to say what a program
// will do, then builds a request with input(), runs it, and reads back from bins_ what the child
// was given. The order matters because script() wipes the earlier records.
class UsageProbe : public ::testing::Test {
 protected:
  void SetUp() override { bins_.install_all(); }

  UsageProbeInput input(UsageProbeKind family, std::string_view program) {
    UsageProbeInput in;
    in.binary = (bins_.bin_dir() / program).string();
    in.env.env = bins_.child_env();
    // The fallback lookup into the process environment finds nothing, so a token or config
    // directory set in the shell that runs the tests cannot change a selector or a credential.
    // Variables a test needs go into in.env.env.
    in.env.process = [](std::string_view) { return std::optional<std::string>(); };
    in.family = family;
    in.timeout = std::chrono::seconds(20);
    in.settings.curl = (bins_.bin_dir() / "curl").string();
    // With a pause of 10 ms, three attempts fit easily in the 20 s timeout. The case that needs
    // the pause to exceed the timeout overrides this value.
    in.settings.retry_pause = std::chrono::milliseconds(10);
    in.settings.exit_grace = std::chrono::milliseconds(100);
    return in;
  }

  // A fresh script; the record directory is emptied too, since invocation n plays turn n.
  void script(std::string_view program, Json turns) {
    // Records must go before the next run. Otherwise the children of an earlier script would count
    // as invocations, the new script would start at a later turn, and the sizes checked on
    // records() would be too large.
    fs::remove_all(bins_.record_dir());
    fs::create_directories(bins_.record_dir());
    Json all = Json::object();
    all["programs"][std::string(program)]["turns"] = std::move(turns);
    bins_.set_script(all);
  }

  testing::MockHarnessBin bins_;
};

// The request_id equals the one the probe writes to standard input, which is how the answer is
// matched to the question. The rate_limits object is filled in, so this reply counts as usable.
constexpr std::string_view kClaudeAnswer =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"bridlewick-usage-1","response":{"subscription_type":"pro","rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":12.5}}}}})";
// Differs from kClaudeAnswer only in its null rate_limits. It still matches the request and still
// says limits are available, so the probe treats it as not loaded yet and asks again.
constexpr std::string_view kClaudeUnloaded =
    R"({"type":"control_response","response":{"subtype":"success","request_id":"bridlewick-usage-1","response":{"subscription_type":"pro","rate_limits_available":true,"rate_limits":null}}})";

// Two lines that are not the answer, one of them no JSON at all, come before the real one and have
// to be skipped. The child then sleeps for 60 s, so the 30 s bound holds only if the probe does
// not wait for the child to exit by itself.
TEST_F(UsageProbe, ClaudeAsksOnceOnStreamJsonAndReadsTheAnswer) {
  script("claude", Json::array({{{"read_stdin_lines", 1},
                                 {"stdout", {"not json", R"({"type":"system"})", kClaudeAnswer}},
                                 {"sleep_ms", 60000}}}));
  UsageProbeInput in = input(UsageProbeKind::ClaudeCode, "claude");
  in.env.env.emplace_back("CLAUDE_CONFIG_DIR", "/acct/one");
  const auto started = std::chrono::steady_clock::now();
  UsageProbeAnswer answer = run_usage_probe(in);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "a child that lingers after its answer is stopped";
  ASSERT_TRUE(std::holds_alternative<av::Available>(answer.outcome.availability))
      << message_of(answer.outcome);
  // The selector for a config directory carries the path as well as the variable's name. The token
  // selectors in the Copilot tests carry the name alone.
  EXPECT_EQ(answer.selector, AccountSelector(selector::EnvPath{"CLAUDE_CONFIG_DIR", "/acct/one"}));
  const auto records = bins_.records("claude");
  // A usable first answer ends the matter: one record means that no second child was started.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"],
            Json({in.binary, "-p", "--input-format", "stream-json", "--output-format",
                  "stream-json", "--verbose", "--tools", "", "--setting-sources", "user"}));
  EXPECT_EQ(
      records[0]["stdin"],
      R"({"type":"control_request","request_id":"bridlewick-usage-1","request":{"subtype":"get_usage"}})"
      "\n");
}

// Neither reply may count: the first succeeds under another request_id, the second has the right
// id but the subtype error. The failure then quotes standard error rather than the unmatched
// replies, with the tab turned into a space, the ends trimmed and the line "later" left out.
TEST_F(UsageProbe, ClaudeWithoutAMatchingAnswerNamesItsFirstErrorLine) {
  const std::string other =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"other","response":{}}})";
  const std::string failed =
      R"({"type":"control_response","response":{"subtype":"error","request_id":"bridlewick-usage-1","response":{}}})";
  script("claude",
         Json::array({{{"stdout", {other, failed}}, {"stderr", {"", "  boom\tnow  ", "later"}}}}));
  UsageProbeAnswer answer = run_usage_probe(input(UsageProbeKind::ClaudeCode, "claude"));
  EXPECT_EQ(message_of(answer.outcome),
            "claude-code's `get_usage` control request exited without an answer: boom now");
  EXPECT_EQ(answer.selector, AccountSelector(selector::Ambient{}));
}

// Covers the ways the retry loop can end: three unloaded answers, a loaded one on the second try,
// a second try that says nothing, and no time for a second try. The wording differs for each
// failure, so a user can tell them apart.
TEST_F(UsageProbe, ClaudeAsksAgainWhileRateLimitsAreNotLoaded) {
  script("claude", Json::array({{{"stdout", {kClaudeUnloaded}}}}));
  UsageProbeAnswer thrice = run_usage_probe(input(UsageProbeKind::ClaudeCode, "claude"));
  EXPECT_THAT(message_of(thrice.outcome), HasSubstr(" (answered so 3 times in a row)"));
  // Asking again means starting a new child, not sending a second request to the same one, hence
  // three records for three answers.
  EXPECT_EQ(bins_.records("claude").size(), 3u);

  script("claude", Json::array({{{"stdout", {kClaudeUnloaded}}}, {{"stdout", {kClaudeAnswer}}}}));
  UsageProbeAnswer second = run_usage_probe(input(UsageProbeKind::ClaudeCode, "claude"));
  EXPECT_TRUE(std::holds_alternative<av::Available>(second.outcome.availability));

  // The second child exits without printing. The earlier unloaded answer is still what gets
  // reported, counted once, with the silent attempt added as a remark.
  script("claude", Json::array({{{"stdout", {kClaudeUnloaded}}}, {{"stdout", Json::array()}}}));
  UsageProbeAnswer none = run_usage_probe(input(UsageProbeKind::ClaudeCode, "claude"));
  EXPECT_THAT(message_of(none.outcome),
              HasSubstr("(answered so once; a further attempt produced no answer)"));

  // A pause longer than the whole timeout leaves no room after the first answer, however long
  // the stand-in took to give it.
  UsageProbeInput short_in = input(UsageProbeKind::ClaudeCode, "claude");
  short_in.settings.retry_pause = std::chrono::minutes(1);
  script("claude", Json::array({{{"stdout", {kClaudeUnloaded}}}}));
  UsageProbeAnswer rushed = run_usage_probe(short_in);
  EXPECT_THAT(message_of(rushed.outcome),
              HasSubstr("(answered so once; the timeout left no room to ask again)"));
  // The unloaded answer did name a subscription, "pro", but a failed probe passes on neither a
  // plan nor an auth mode taken from it.
  EXPECT_EQ(rushed.outcome.auth_mode, AuthMode::Unknown);
  EXPECT_FALSE(rushed.outcome.plan.has_value());
}

TEST_F(UsageProbe, CodexHoldsTheDialogueOpenUntilItsAnswer) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // The id 2.0 equals 2 as a number but is not written as an integer, so it must not match. Its
  // empty result comes before the real answer, and accepting it would lose the limits that follow.
  const std::string not_int = R"({"jsonrpc":"2.0","id":2.0,"result":{}})";
  const std::string answer =
      R"({"jsonrpc":"2.0","id":2,"result":{"rateLimits":{"primary":{"usedPercent":40,"windowDurationMins":300}},"rateLimitResetCredits":{"availableCount":1,"credits":[]}}})";
  script("codex",
         Json::array(
             {{{"read_stdin_lines", 3}, {"stdout", {init, not_int, answer}}, {"sleep_ms", 5000}}}));
  UsageProbeInput in = input(UsageProbeKind::Codex, "codex");
  // CODEX_HOME is both set and unset here, and the unset has to win. If the value got through, the
  // selector below would name /ignored instead of being ambient.
  in.env.unset_env = {"CODEX_HOME"};
  in.env.env.emplace_back("CODEX_HOME", "/ignored");
  UsageProbeAnswer got = run_usage_probe(in);
  ASSERT_TRUE(std::holds_alternative<av::Available>(got.outcome.availability))
      << message_of(got.outcome);
  EXPECT_TRUE(std::holds_alternative<reset_credits::Reported>(got.outcome.reset_credits));
  EXPECT_EQ(got.selector, AccountSelector(selector::Ambient{}));
  const auto records = bins_.records("codex");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], Json({in.binary, "app-server", "--disable", "plugins", "--stdio"}));
  // The exact text fixes the order of the dialogue: initialize with id 1, the initialized
  // notification, which has no id because no reply is due, then the read with id 2. Each message
  // ends in its own newline.
  EXPECT_EQ(
      records[0]["stdin"],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"bridlewick","title":null,"version":"0.26.0"},"capabilities":null}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":null})"
      "\n");

  // Only the reply to initialize arrives before the child exits. With nothing on standard error,
  // the message falls back to the first line of standard output, which is that reply.
  script("codex", Json::array({{{"read_stdin_lines", 3}, {"stdout", {init}}}}));
  EXPECT_EQ(message_of(run_usage_probe(input(UsageProbeKind::Codex, "codex")).outcome),
            "codex's `account/rateLimits/read` exited without an answer: " + init);
}

TEST_F(UsageProbe, SilentChildrenMeetTheDeadlineAndMissingOnesTheSpawnError) {
  // The child stays alive for 20 s against a timeout of 1 s, so the deadline ends the run and the
  // message differs from the one for a child that exited.
  script("codex", Json::array({{{"read_stdin_lines", 3}, {"sleep_ms", 20000}}}));
  UsageProbeInput in = input(UsageProbeKind::Codex, "codex");
  in.timeout = std::chrono::seconds(1);
  EXPECT_EQ(message_of(run_usage_probe(in).outcome),
            "codex's `account/rateLimits/read` did not answer within 1s (raise --timeout if the "
            "harness is slow to start)");

  UsageProbeInput missing = input(UsageProbeKind::Cursor, "no-such-cursor");
  // The words after the colon describe the spawn error and are not pinned. The check covers the
  // fixed part and the full path that was tried.
  EXPECT_THAT(message_of(run_usage_probe(missing).outcome),
              HasSubstr("failed to spawn `" + missing.binary + "`: "));
}

TEST_F(UsageProbe, CursorReadsItsAboutRecordEvenWhenItHangs) {
  script("cursor-agent",
         Json::array({{{"stdout", {R"({"userEmail":"a@b.c","subscriptionTier":"pro"})"}},
                       {"sleep_ms", 20000}}}));
  // The record must be in before the deadline reads it: a sanitizer-built stand-in on a loaded
  // machine can take seconds to print it, so the timeout is far above that.
  UsageProbeInput in = input(UsageProbeKind::Cursor, "cursor-agent");
  in.timeout = std::chrono::seconds(10);
  in.env.env.emplace_back("CURSOR_API_KEY", "secret");
  UsageProbeAnswer got = run_usage_probe(in);
  // The record gives a tier but no quota figures, so the check asks only that the probe did not
  // fail, not that limits are available.
  EXPECT_FALSE(std::holds_alternative<av::ProbeFailed>(got.outcome.availability))
      << message_of(got.outcome);
  EXPECT_EQ(bins_.records("cursor-agent")[0]["argv"],
            Json({in.binary, "about", "--format", "json"}));

  // This child exits at once with a line that is no JSON. The failure is therefore an exit without
  // an answer, not a missed deadline, and it quotes the line.
  script("cursor-agent", Json::array({{{"stdout", {"not json"}}}}));
  EXPECT_EQ(message_of(run_usage_probe(input(UsageProbeKind::Cursor, "cursor-agent")).outcome),
            "cursor's `about --format json` exited without an answer: not json");
}

// The token may travel only in the config text that curl reads from standard input. Command line
// arguments can show up in process listings, so argv is checked to hold nothing but the config
// switch.
TEST_F(UsageProbe, CopilotSendsItsTokenOnlyOnStandardInput) {
  script("curl",
         Json::array(
             {{{"stdout",
                {R"({"copilot_plan":"pro","quota_snapshots":{"chat":{"unlimited":true}}})", "",
                 "bridlewick-http-status:500", "body two", "  bridlewick-http-status:+200"}}}}));
  UsageProbeInput in = input(UsageProbeKind::Copilot, "copilot");
  // The less preferred variable is added first on purpose: GH_TOKEN wins by its rank among the
  // names, not by its position in the list.
  in.env.env.emplace_back("GITHUB_TOKEN", "ghs_second");
  in.env.env.emplace_back("GH_TOKEN", "ghs_first");
  in.env.env.emplace_back("BRIDLEWICK_COPILOT_API_BASE", "http://127.0.0.1:8080//");
  UsageProbeAnswer got = run_usage_probe(in);
  EXPECT_EQ(got.selector, AccountSelector(selector::EnvSecret{"GH_TOKEN"}));
  // The last status line counts; everything before it is the body, which here is no JSON.
  EXPECT_THAT(message_of(got.outcome), ::testing::Not(HasSubstr("ghs_")));
  const auto records = bins_.records("curl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["argv"], Json({in.settings.curl, "--config", "-"}));
  // In write-out the newlines reach curl as a backslash and an n, which curl expands itself. The
  // leading one puts the status on a line of its own even when the body does not end in a newline.
  EXPECT_EQ(records[0]["stdin"],
            "url = \"http://127.0.0.1:8080/copilot_internal/user\"\n"
            "header = \"Authorization: Bearer ghs_first\"\n"
            "header = \"Accept: application/json\"\n"
            "header = \"User-Agent: bridlewick/0.26.0\"\n"
            "silent\n"
            "show-error\n"
            "write-out = \"\\nbridlewick-http-status:%{http_code}\\n\"\n"
            "\n");

  script("curl",
         Json::array({{{"stdout",
                        {R"({"copilot_plan":"pro","quota_snapshots":{"chat":{"unlimited":true}}})",
                         "bridlewick-http-status:200"}}}}));
  UsageProbeAnswer ok = run_usage_probe(in);
  ASSERT_TRUE(std::holds_alternative<av::Available>(ok.outcome.availability))
      << message_of(ok.outcome);
  EXPECT_EQ(ok.outcome.plan, "pro");

  // Output without any status line is not taken as a body. It counts as no answer, and its first
  // line is quoted.
  script("curl", Json::array({{{"stdout", {"partial"}}}}));
  EXPECT_EQ(message_of(run_usage_probe(in).outcome),
            "the Copilot quota request via `curl` exited without an answer: partial");
}

TEST_F(UsageProbe, CopilotRefusalsStartNoCurl) {
  UsageProbeInput none = input(UsageProbeKind::Copilot, "copilot");
  UsageProbeAnswer no_token = run_usage_probe(none);
  EXPECT_EQ(message_of(no_token.outcome),
            "no GitHub token to read Copilot quota with: set one of COPILOT_GITHUB_TOKEN, "
            "GH_TOKEN, GITHUB_TOKEN. Copilot's own stored OAuth login lives in the OS keyring, "
            "which bridlewick cannot read");
  EXPECT_EQ(no_token.selector, AccountSelector(selector::Ambient{}));

  struct Case {
    std::string base;
    bool accepted;
  };
  // Plain HTTP is for loopback hosts alone, and 127.0.0.1.evil shows that the host must match
  // whole, not by its beginning. The last entry has to be a refused one: an accepted base would
  // leave a curl record behind and break the check that ends this test.
  const Case cases[] = {{"http://localhost:99", true},      {"http://[::1]/", true},
                        {"https://example.test/api", true}, {"http://example.test", false},
                        {"http://127.0.0.1.evil", false},   {"https://a b", false},
                        {"ftp://127.0.0.1", false},         {"http://localhost:x", false}};
  for (const Case& c : cases) {
    script("curl", Json::array({{{"stdout", {"bridlewick-http-status:401"}}}}));
    UsageProbeInput in = input(UsageProbeKind::Copilot, "copilot");
    in.env.env.emplace_back("COPILOT_GITHUB_TOKEN", "t");
    in.env.env.emplace_back("BRIDLEWICK_COPILOT_API_BASE", c.base);
    const std::string message = message_of(run_usage_probe(in).outcome);
    EXPECT_EQ(message.starts_with("BRIDLEWICK_COPILOT_API_BASE must be an HTTPS URL"), !c.accepted)
        << c.base << ": " << message;
  }

  // The token is written between double quotes in curl's config, where a quote of its own would
  // end the string early. It is refused before curl starts, yet the selector still names the
  // variable it came from.
  UsageProbeInput unsafe = input(UsageProbeKind::Copilot, "copilot");
  unsafe.env.env.emplace_back("COPILOT_GITHUB_TOKEN", "a\"b");
  UsageProbeAnswer refused = run_usage_probe(unsafe);
  EXPECT_EQ(message_of(refused.outcome),
            "the GitHub token contains quotes, backslashes, whitespace, or control characters and "
            "cannot be forwarded safely");
  EXPECT_EQ(refused.selector, AccountSelector(selector::EnvSecret{"COPILOT_GITHUB_TOKEN"}));
  // script() emptied the records at the start of the last round, so this covers that refused base
  // and the refused token, not the earlier rounds.
  EXPECT_TRUE(bins_.records("curl").empty());
}

TEST(UsageProbeText, HelpersFollowTheirRules) {
  // The blank lines are passed over, the control character becomes a space, the ends are trimmed,
  // and the later line "z" is ignored.
  EXPECT_EQ(first_output_line("\r\n  \n x\x01y \r\nz"), "x y");
  EXPECT_EQ(first_output_line(" \n"), std::nullopt);
  EXPECT_EQ(first_output_line(std::string(300, 'a')), std::string(300, 'a'));
  // A text of 300 characters stays whole, as the line above shows. One of 400 keeps its first 300
  // and gains an ellipsis to mark the cut.
  EXPECT_EQ(first_output_line(std::string(400, 'a')), std::string(300, 'a') + "\u2026");
  EXPECT_TRUE(is_forwardable_text("ghp_abc-123"));
  // White space outside ASCII is refused too: the no-break space, the ideographic space and the
  // line separator. A check of ASCII blanks alone would let these through.
  for (std::string_view bad : {"", "a b", "a\\b", "a\x7f", "a\u00a0b", "a\u3000b", "a\u2028"}) {
    EXPECT_FALSE(is_forwardable_text(bad)) << bad;
  }
  ProbeEnv env{{{"A", "1"}, {"A", ""}, {"B", "2"}},
               {"C"},
               [](std::string_view name) -> std::optional<std::string> {
                 if (name == "C" || name == "D") return "process";
                 if (name == "E") return "";
                 return std::nullopt;
               }};
  EXPECT_EQ(lookup_probe_env(env, "A"), std::nullopt);
  EXPECT_EQ(lookup_probe_env(env, "B"), "2");
  // The process environment does hold a value for C, but the unset list hides it. D is in neither
  // list, so its lookup does reach the process.
  EXPECT_EQ(lookup_probe_env(env, "C"), std::nullopt);
  EXPECT_EQ(lookup_probe_env(env, "D"), "process");
  EXPECT_EQ(lookup_probe_env(env, "E"), std::nullopt);
  ProbeEnv tokens{{}, {}, [](std::string_view name) -> std::optional<std::string> {
                    if (name == "GH_TOKEN" || name == "GITHUB_TOKEN") return "t";
                    return std::nullopt;
                  }};
  // Both names come from the process environment this time, and the same preference for GH_TOKEN
  // holds as for variables set on the child.
  EXPECT_EQ(read_probe_credential_env(UsageProbeKind::Copilot, tokens),
            AccountSelector(selector::EnvSecret{"GH_TOKEN"}));
}

TEST(UsageProbeJobs, ReportsWithoutChildren) {
  UsageProbeJob job;
  job.harness = "opencode";
  job.binary = "opencode";
  job.binary_found = true;
  job.probe = UsageProbeKind::NoPlanQuota;
  IdentityUsageReport report = run_probe_job(job);
  EXPECT_EQ(report.availability,
            UsageAvailability(av::Unavailable{UnavailableReason::NoPlanQuota}));
  EXPECT_EQ(report.reset_credits, ResetCredits(reset_credits::NoReader{}));

  // A missing tool is missing whatever its probe would read: no plan quota or headroom reader is
  // said of a tool that is not there.
  for (const auto& [harness, probe] : {std::pair{"opencode", UsageProbeKind::NoPlanQuota},
                                       std::pair{"goose", UsageProbeKind::NoPlanQuota},
                                       std::pair{"crush", UsageProbeKind::NoHeadroomReader},
                                       std::pair{"copilot", UsageProbeKind::Copilot}}) {
    UsageProbeJob absent = job;
    absent.harness = harness;
    absent.binary = harness;
    absent.binary_found = false;
    absent.probe = probe;
    EXPECT_EQ(run_probe_job(absent).availability, UsageAvailability(av::BinaryMissing{harness}))
        << harness;
  }

  UsageProbeJob missing;
  missing.harness = "claude-code";
  missing.variant = "work";
  // The control character turns into a space in the report, and that space is kept at the end: the
  // expected name is "claude " and not "claude".
  missing.binary = "claude\x07";
  missing.probe = UsageProbeKind::ClaudeCode;
  report = run_probe_job(missing);
  EXPECT_EQ(report.availability, UsageAvailability(av::BinaryMissing{"claude "}));
  EXPECT_EQ(report.variant, "work");
  EXPECT_EQ(report.reset_credits, ResetCredits(reset_credits::NoReader{}));

  UsageProbeOutcome outcome;
  outcome.availability = av::ProbeFailed{"x"};
  outcome.reset_credits = reset_credits::NoAnswer{};
  // A failed outcome keeps the reset credits state it came with. NoAnswer is not replaced by the
  // NoReader that a missing binary gets above.
  EXPECT_EQ(build_identity_report("codex", selector::Ambient{}, outcome).reset_credits,
            ResetCredits(reset_credits::NoAnswer{}));
  // The same job gave BinaryMissing when it was run. This function does not look into that again
  // and reports the message it is handed.
  EXPECT_EQ(report_failed_probe(missing, "the probe stopped unexpectedly").availability,
            UsageAvailability(av::ProbeFailed{"the probe stopped unexpectedly"}));
}

TEST(UsageProbeHost, EveryRegistryHarnessInOrder) {
  testing::MockHarnessBin bins;
  bins.install_all();
  UsageProbeRequest request;
  request.all = true;
  request.no_config = true;
  request.harnesses = {"codex"};  // ignored in select-all mode
  request.timeout = std::chrono::seconds(5);
  // Each pair maps a harness to its program, as the two names can differ: claude-code runs claude,
  // and cursor runs cursor-agent.
  for (const char* pair : {"claude-code=claude", "codex=codex", "cursor=cursor-agent",
                           "opencode=opencode", "qwen=qwen"}) {
    std::string text = pair;
    const std::size_t eq = text.find('=');
    request.bin_overrides.push_back(text.substr(0, eq + 1) +
                                    (bins.bin_dir() / text.substr(eq + 1)).string());
  }
  request.bin_overrides.push_back("codex=/no/such/codex");  // a later override wins
  ProbeSettings settings;
  settings.curl = (bins.bin_dir() / "curl").string();
  settings.exit_grace = std::chrono::milliseconds(50);
  auto result = probe_host_identities(request, settings);
  ASSERT_TRUE(result.has_value()) << fmt_driver_error(result.error());
  std::vector<std::string> harnesses;
  for (const auto& report : result->reports) harnesses.push_back(report.harness);
  // The reports follow the registry's order, not that of the overrides, where cursor came before
  // opencode. The numbered checks below rely on this order: 1 is codex, 2 opencode, 4 qwen and 5
  // crush.
  EXPECT_THAT(harnesses, ElementsAre("claude-code", "codex", "opencode", "goose", "qwen", "crush",
                                     "copilot", "cursor"));
  EXPECT_EQ(result->reports[1].availability,
            UsageAvailability(av::BinaryMissing{"/no/such/codex"}));
  EXPECT_EQ(result->reports[2].availability,
            UsageAvailability(av::Unavailable{UnavailableReason::NoPlanQuota}));
  EXPECT_EQ(result->reports[4].availability,
            UsageAvailability(av::Unavailable{UnavailableReason::NoHeadroomReader}));
  EXPECT_EQ(result->reports[5].availability, UsageAvailability(av::BinaryMissing{"crush"}));
  // A UTC time in whole seconds, as in YYYY-MM-DDTHH:MM:SSZ, is 20 characters long. Fractions of a
  // second or a numeric offset would change the length or the last character.
  EXPECT_EQ(result->observed_at.size(), 20u);
  EXPECT_EQ(result->observed_at.back(), 'Z');

  // The three forms lack the equals sign, the harness and the path in turn. One malformed override
  // refuses the whole request, with no reports for the other harnesses.
  for (const char* bad : {"codex", "=x", "codex="}) {
    UsageProbeRequest wrong = request;
    wrong.bin_overrides = {bad};
    auto refused = probe_host_identities(wrong, settings);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_TRUE(std::holds_alternative<driver_errors::BinOverrideInvalid>(refused.error()));
  }
  UsageProbeRequest variant;
  variant.no_config = true;
  // The part after the colon names a variant. With no_config set there is no configuration to
  // define "work", so the request is refused as a whole instead of falling back to plain codex.
  variant.harnesses = {"codex:work"};
  auto unknown = probe_host_identities(variant, settings);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(std::holds_alternative<driver_errors::UnknownVariant>(unknown.error()));
}

}  // namespace
}  // namespace bridlewick
