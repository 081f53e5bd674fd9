// Harness members that cannot take their turn, run by the built program with the real driver: a
// fallback chain whose every harness is missing, a configuration the driver refuses only when the
// turn starts (an env file that is not there: a fault it could see earlier is refused before the
// run), a single harness whose executable cannot be started, and an agent CLI that answers
// nothing. Each must end as a published death whose texts are whole (a sanitized build aborts the
// run on any read of freed memory on these paths).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "app/testing/program_child.hpp"
#include "app/testing/test_files.hpp"
#include "app/tests/run/run_test_support.hpp"
#include "base/json/json.hpp"
#include "base/testing/testdata.hpp"
#include "base/text/utf8.hpp"
#include "driver/testing/mock_harness_bin.hpp"

namespace tessaloom {
namespace {

using ::testing::HasSubstr;

constexpr const char* kGraph = R"(version: 8
name: failing
members:
  exhausted:
    kind: bridlewick
    bridlewick_config: exhausted.toml
  refused:
    kind: bridlewick
    bridlewick_config: refused.toml
  missing:
    kind: bridlewick
    bridlewick_config: missing.toml
)";

// The environment given with a fresh home folder under `dir`, for the program and the driver's
// state and configuration alike.
testing::EnvPairs with_fresh_home(const std::filesystem::path& dir, testing::EnvPairs env) {
  const auto home = dir / "home";
  std::filesystem::create_directories(home);
  env.emplace_back("HOME", home.string());
  env.emplace_back("XDG_STATE_HOME", (home / "state").string());
  env.emplace_back("XDG_CONFIG_HOME", (home / "config").string());
  return env;
}

TEST(HarnessMemberFailures, EachEndsAsAWholeDeathThroughTheRealDriver) {
  testing::TempDir dir;
  // Long names, so that the texts naming them live on the heap, where a read after their end
  // is caught.
  const auto claude = dir.path() / "no-such-agent-cli-installed-here-for-claude-code";
  const auto codex = dir.path() / "no-such-agent-cli-installed-here-for-codex";
  testing::write_file(dir.path() / "exhausted.toml",
                      "harnesses = [\"claude-code\", \"codex\"]\nrun_mode = \"fallback\"\n"
                      "[harness.claude-code]\nbin = \"" +
                          claude.string() +
                          "\"\n"
                          "[harness.codex]\nbin = \"" +
                          codex.string() + "\"\n");
  testing::write_file(dir.path() / "refused.toml",
                      "harnesses = [\"claude-code:x\"]\n[harness.claude-code]\n"
                      "bin = \"/bin/true\"\n[harness.claude-code.variant.x]\n"
                      "env_file = \"no_such_env_file\"\n");
  const auto stranded = dir.path() / "agent-cli-whose-interpreter-is-not-installed-here";
  testing::write_file(stranded, "#!/no/such/interpreter\n");
  std::filesystem::permissions(stranded, std::filesystem::perms::owner_all);
  testing::write_file(dir.path() / "missing.toml",
                      "harnesses = [\"claude-code\"]\n[harness.claude-code]\nbin = \"" +
                          stranded.string() + "\"\n");
  testing::write_file(dir.path() / "graph.yaml", kGraph);
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);

  const auto run = testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "fix the build"},
                                                 dir.path() / "runs", dir.path(),
                                                 {{"HOME", home.string()},
                                                  {"XDG_STATE_HOME", (home / "state").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()}});
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Sanitizer")));

  std::map<std::string, base::Json> deaths;
  std::map<std::string, std::vector<std::string>> advanced;  // fall-through reasons by member
  for (const auto& envelope : testing::read_json_lines(run.out)) {
    const std::string member = envelope["labels"].value("member", std::string());
    if (envelope["kind"] == "member-died") deaths[member] = envelope["payload"];
    if (envelope["kind"] == "fallback-advanced") {
      advanced[member].push_back(envelope["payload"]["reason"].get<std::string>());
    }
  }
  ASSERT_EQ(deaths.size(), 3u) << run.out;

  // A chain whose every candidate failed for one cause dies in that cause; `candidates` tells
  // each.
  const base::Json& exhausted = deaths["exhausted"];
  EXPECT_EQ(exhausted["rule"], "provider-failure");
  EXPECT_EQ(exhausted["cause"], "spawn");
  EXPECT_EQ(advanced["exhausted"], (std::vector<std::string>{"not-installed", "not-installed"}));
  ASSERT_EQ(exhausted["candidates"].size(), 2u) << exhausted.dump();
  const std::vector<std::pair<std::string, std::filesystem::path>> chain = {{"claude-code", claude},
                                                                            {"codex", codex}};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const base::Json& candidate = exhausted["candidates"][i];
    EXPECT_EQ(candidate["identity"], chain[i].first);
    const std::string detail = candidate["detail"].get<std::string>();
    // The whole text from its first byte: it names the executable that is not there, and, since
    // a path names it, says the file does not exist rather than that PATH lacks it.
    EXPECT_THAT(detail,
                ::testing::StartsWith("`" + chain[i].second.string() + "` does not exist; "))
        << detail;
    EXPECT_EQ(base::find_invalid_utf8(detail), std::string::npos) << detail;
    EXPECT_EQ(detail, std::string(base::trim_white_space(detail))) << detail;
  }

  const base::Json& refused = deaths["refused"];
  EXPECT_EQ(refused["rule"], "unstartable");
  EXPECT_EQ(refused["cause"], "spawn");
  EXPECT_THAT(refused["detail"].get<std::string>(), HasSubstr("no_such_env_file"));

  // An executable whose interpreter is missing fails to start: a chain of one that ran out.
  const base::Json& missing = deaths["missing"];
  EXPECT_EQ(missing["rule"], "provider-failure");
  EXPECT_EQ(missing["cause"], "spawn");
  EXPECT_THAT(missing["detail"].get<std::string>(), HasSubstr("no selected harness could be run"));
  ASSERT_EQ(missing["candidates"].size(), 1u) << missing.dump();
  const std::string detail = missing["candidates"][0]["detail"].get<std::string>();
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(base::find_invalid_utf8(detail), std::string::npos) << detail;
  EXPECT_EQ(advanced["missing"], std::vector<std::string>{"spawn-error"});
}

// An agent CLI that exits 0 having printed no answer in its JSON format did not take its turn: its
// member dies as it would had the CLI exited 1, the member after it never starts, and the run
// exits 1. A missing login is classified as such; an output no rule places is quoted. The real
// CLI's failures, as it printed them, are named in its own sentence, not by its raw output.
TEST(HarnessMemberFailures, ACliThatPrintedNoAnswerIsNoCompletedTurn) {
  struct Case {
    const char* name;
    base::Json turn;  // the stand-in CLI's turn
    const char* failure_kind;
    const char* detail_part;          // of the death's detail, or of its one candidate's
    const char* recording = nullptr;  // the recorded output the CLI prints, exiting 1
    const char* reason = nullptr;     // the chain's word for the recording's failure
  };
  const char* login = "Error: not logged in. Run claude login.";
  const auto recordings =
      base::testing::find_testdata(base::testing::TestdataSuite::harness_output);
  const Case cases[] = {
      {"the real CLI not logged in", base::Json::object(), "auth",
       "Not logged in \u00b7 Please run /login",
       "claude-code/local/stream-json-verbose-not-logged-in.jsonl", "auth"},
      {"the real CLI refused with 429", base::Json::object(), "rate_limit",
       "API Error: Request rejected (429) \u00b7 This request would exceed your account's rate "
       "limit. Please try again later.",
       "claude-code/local/stream-json-http-429.jsonl", "rate-limit"},
      {"the login line, exit 0", {{"stdout", {login}}}, "auth", login},
      {"the login line, exit 1", {{"stdout", {login}}, {"exit", 1}}, "auth", login},
      {"nothing, exit 0", base::Json::object(), nullptr,
       "harness `claude-code` printed no answer: its stream-json output held no JSON object or "
       "array, though it exited 0; it printed nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Json turn = c.turn;
    if (c.recording != nullptr) {
      if (!recordings) {
        EXPECT_FALSE(base::testing::testdata_required()) << recordings.error();
        continue;  // without the recordings only their cases are left out
      }
      turn = {{"stdout_file", (*recordings / c.recording).string()}, {"exit", 1}};
    }
    testing::TempDir dir;
    bridlewick::testing::MockHarnessBin bin;
    bin.install("claude");
    bin.set_script(base::Json{{"turns", base::Json::array({turn})}});
    testing::write_file(dir.path() / "claude.toml", "harnesses = [\"claude-code\"]\n");
    testing::write_file(dir.path() / "graph.yaml",
                        "version: 8\nname: answerless\nmembers:\n"
                        "  first:\n    kind: bridlewick\n    bridlewick_config: claude.toml\n"
                        "  second:\n    kind: bridlewick\n    bridlewick_config: claude.toml\n"
                        "    deps: [first]\n");
    const testing::EnvPairs env = with_fresh_home(dir.path(), bin.child_env());
    const auto run = testing::run_tessaloom_to_end({"run", "graph.yaml", "--task", "fix the build"},
                                                   dir.path() / "runs", dir.path(), env);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Sanitizer")));

    std::vector<std::string> kinds;
    base::Json death;
    base::Json settled;
    base::Json completed;
    std::string run_id;
    for (const auto& envelope : testing::read_json_lines(run.out)) {
      const std::string member = envelope["labels"].value("member", std::string());
      kinds.push_back(envelope["kind"].get<std::string>() + ":" + member);
      if (envelope["kind"] == "member-died") death = envelope["payload"];
      if (envelope["kind"] == "graph-settled") settled = envelope["payload"];
      if (envelope["kind"] == "turn-completed") completed = envelope["payload"];
      run_id = envelope["labels"].value("run_id", run_id);
    }
    // The turn was lost, not taken: its end says why, and its report stays in the member's
    // folder, while the member dies.
    std::vector<std::string> ends;
    for (const std::string& kind : kinds) {
      if (kind == "turn-started:first" || kind == "turn-completed:first" ||
          kind == "member-died:first" || kind == "member-settled:first") {
        ends.push_back(kind);
      }
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"turn-started:first", "turn-completed:first",
                                              "member-died:first"}))
        << run.out;
    // The lost turn's cause is the member's death's.
    EXPECT_EQ(completed["lost"]["cause"],
              c.failure_kind != nullptr ? c.failure_kind : "unclassified")
        << completed;
    EXPECT_EQ(death["cause"], completed["lost"]["cause"]) << death;
    EXPECT_EQ(completed["lost"]["harness"], "claude-code") << completed;
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / "runs" / run_id / "members" / "first" / "report.json"))
        << run_id;
    EXPECT_THAT(kinds, ::testing::Not(::testing::Contains("member-started:second"))) << run.out;
    EXPECT_EQ(settled["exit_code"], 1) << settled;
    std::string detail = death.value("detail", std::string());
    if (c.failure_kind != nullptr) {
      ASSERT_EQ(death["candidates"].size(), 1u) << death;
      EXPECT_EQ(death["candidates"][0]["failure_kind"], c.failure_kind) << death;
      detail = death["candidates"][0]["detail"].get<std::string>();
    }
    EXPECT_THAT(detail, HasSubstr(c.detail_part)) << death;
    if (c.recording != nullptr) {
      // The candidate's detail is the sentence alone, and the death's names it after the cause.
      EXPECT_EQ(detail, c.detail_part) << death;
      EXPECT_EQ(death["detail"], std::string("bridlewick: no selected harness could take the turn "
                                             "\u2014 all 1 fallback candidate(s) failed "
                                             "(claude-code [") +
                                     c.reason + "]: " + c.detail_part + ")")
          << death;
    }
  }
}

// A relative `bin` in a worker configuration names a file by the configuration's folder: the
// member's turn, started in its `dir`, runs that file whichever folder the run starts from.
TEST(HarnessMemberFailures, ARelativeBinIsTheConfigurationsFolderWhereverTheRunStarts) {
  testing::TempDir dir;
  bridlewick::testing::MockHarnessBin bin;
  bin.set_script(base::Json::parse(R"({"turns": [{"stdout": [
      "{\"type\":\"result\",\"result\":\"done\",\"session_id\":\"s\"}"]}]})"));
  std::filesystem::create_directories(dir.path() / "stand");
  std::filesystem::create_symlink(bridlewick::testing::mock_harness_executable(),
                                  dir.path() / "stand" / "claude");
  testing::write_file(dir.path() / "cfg" / "worker.toml",
                      "harnesses = [\"claude-code\"]\n[harness.claude-code]\n"
                      "bin = \"../stand/claude\"\n");
  testing::write_file(dir.path() / "graph.yaml",
                      "version: 8\nname: relative\nmembers:\n"
                      "  worker:\n    kind: bridlewick\n    bridlewick_config: cfg/worker.toml\n"
                      "    dir: proj\n");
  std::filesystem::create_directories(dir.path() / "proj");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  const testing::EnvPairs env = with_fresh_home(dir.path(), bin.child_env());
  const struct {
    const char* name;
    std::filesystem::path from;
    std::vector<std::string> args;
  } starts[] = {
      {"the graph's folder", dir.path(), {"run", "graph.yaml", "--task", "t"}},
      {"another folder",
       dir.path() / "elsewhere",
       {"run", "../graph.yaml", "--task", "t", "--dir", ".."}},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    const auto run =
        testing::run_tessaloom_to_end(start.args, dir.path() / "runs", start.from, env);
    EXPECT_EQ(run.code, 0) << run.err << run.out;
    bool settled = false;
    for (const auto& envelope : testing::read_json_lines(run.out)) {
      if (envelope["kind"] == "member-settled") settled = true;
    }
    EXPECT_TRUE(settled) << run.out;
  }
  const auto records = bin.records("claude");
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(std::filesystem::path(record["cwd"].get<std::string>()),
              std::filesystem::canonical(dir.path() / "proj"));
  }
}

// opencode reads its input as written but quotes a prompt argument before its model sees it: a
// harness member's task, whatever its bytes and its size, reaches the tool whole on its standard
// input, and no word of its command line holds any of it.
TEST(HarnessMemberFailures, AnOpencodeMembersTaskReachesTheToolAsWritten) {
  const std::string written = "-x Say \"two\" words.\n\tC:\\dir\\ and \\\"this\\\"\n\n- a bullet";
  const struct {
    const char* name;
    std::string task;
  } cases[] = {
      {"small", written},
      {"over 64 KiB", written + "\n" + std::string(70000, 'y') + " \"end\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    bridlewick::testing::MockHarnessBin bin;
    bin.install("opencode");
    bin.set_script(base::Json::parse(R"({"turns": [{"stdout": [
        "{\"type\":\"text\",\"sessionID\":\"ses_1\",\"part\":{\"type\":\"text\",\"text\":\"done\"}}"
        ]}]})"));
    testing::write_file(dir.path() / "worker.toml", "harnesses = [\"opencode\"]\n");
    testing::write_file(dir.path() / "graph.yaml",
                        "version: 8\nname: verbatim\nmembers:\n"
                        "  worker:\n    kind: bridlewick\n    bridlewick_config: worker.toml\n");
    testing::write_file(dir.path() / "task.md", c.task);
    const auto run = testing::run_tessaloom_to_end({"run", "graph.yaml", "--task-file", "task.md"},
                                                   dir.path() / "runs", dir.path(),
                                                   with_fresh_home(dir.path(), bin.child_env()));
    EXPECT_EQ(run.code, 0) << run.err << run.out;
    const auto records = bin.records("opencode");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["stdin"], c.task);
    for (const base::Json& word : records[0]["argv"]) {
      EXPECT_THAT(word.get<std::string>(), ::testing::Not(HasSubstr("words")));
    }
  }
}

}  // namespace
}  // namespace tessaloom
