/*
 * Runs the built program as a child process and checks what shows only from outside: exit status,
 * which stream a text lands on, signals, and the effect of the environment and of argv[0]. Each
 * test passes its arguments, and where needed a `SpawnOptions`, to `run_tessaloom` and judges the
 * record that comes back. Tests that need directories point the child at temporary ones through
 * its environment. The wording of single options is left mostly to the in-process parser tests.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/cli/spawn_binary.hpp"
#include "base/json/json.hpp"
#include "base/json/json_reader.hpp"
#include "base/testing/temp_dir.hpp"

namespace tessaloom {
namespace {

using testing::run_tessaloom;
using testing::SpawnOptions;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Executable, WithoutArgumentsShowsRootHelpOnStderr) {
  const auto r = run_tessaloom({});
  EXPECT_EQ(r.status, 2);
  // Help nobody asked for must not reach standard output, where a caller may be reading events.
  // Asked for with `--help`, the same usage line goes there with status 0.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "Compose agents into a graph over bridlewick/vantorel")) << r.err;
  EXPECT_TRUE(contains(r.err, "Usage: tessaloom <COMMAND>")) << r.err;
}

TEST(Executable, HelpAndVersionGoToStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string part;
  };
  // Help can be asked for by flag, by the `help` verb, or by `help` inside a verb. In `history
  // help show` the usage line still spells out the full path, `tessaloom history show <ID>`.
  const Case cases[] = {
      {{"--help"}, "Usage: tessaloom <COMMAND>"},
      {{"-h"}, "persona      Scaffold or check a persona"},
      {{"help"}, "help         Print this message or the help of the given subcommand(s)"},
      {{"help", "run"}, "Run a graph, streaming envelopes to stdout"},
      {{"run", "--help"}, "Usage: tessaloom run [OPTIONS] <GRAPH>"},
      {{"history", "help", "show"}, "Usage: tessaloom history show <ID>"},
      {{"persona", "new", "-h"}, "Scaffold a new persona"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = run_tessaloom(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, c.part)) << r.out;
  }
}

TEST(Executable, VersionNamesTheProgramWhateverPathItRunsUnder) {
  for (const std::string argv0 : {testing::tessaloom_binary(), "/somewhere/else/tl"}) {
    for (const std::string flag : {"--version", "-V"}) {
      const auto r = run_tessaloom({flag}, SpawnOptions{.argv0 = argv0});
      EXPECT_EQ(r.status, 0);
      // The whole output is compared, so a version change has to be made here too. The name is
      // fixed, unlike the one in a usage line, which follows argv[0].
      EXPECT_EQ(r.out, "tessaloom 0.5.12\n");
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Executable, UsageErrorsGoToStderrWithStatusTwo) {
  // `--version` belongs to the root only; after a verb it is an unknown argument, and the usage
  // shown is that verb's.
  const auto version_on_verb = run_tessaloom({"run", "--version"});
  EXPECT_EQ(version_on_verb.status, 2);
  EXPECT_EQ(version_on_verb.out, "");
  EXPECT_TRUE(contains(version_on_verb.err, "Usage: tessaloom run [OPTIONS] <GRAPH>"));

  const auto mistyped = run_tessaloom({"run", "g.yaml", "--outptu", "text"});
  EXPECT_EQ(mistyped.status, 2);
  EXPECT_TRUE(contains(mistyped.err, "error: unexpected argument '--outptu' found"))
      << mistyped.err;
  EXPECT_TRUE(contains(mistyped.err, "a similar argument exists: '--output'")) << mistyped.err;
  EXPECT_TRUE(contains(mistyped.err, "Usage: tessaloom run")) << mistyped.err;
  // A usage error never reaches the dispatcher.
  EXPECT_FALSE(contains(mistyped.err, "tessaloom: ")) << mistyped.err;

  const auto verb = run_tessaloom({"histroy"});
  EXPECT_EQ(verb.status, 2);
  EXPECT_TRUE(contains(verb.err, "a similar subcommand exists: 'history'")) << verb.err;

  // A usage line takes the last component of argv[0], so `/opt/bin/tl` is shown as `tl`.
  const auto renamed = run_tessaloom({"bogus"}, SpawnOptions{.argv0 = "/opt/bin/tl"});
  EXPECT_TRUE(contains(renamed.err, "Usage: tl <COMMAND>")) << renamed.err;

  const auto persona = run_tessaloom({"persona"});
  EXPECT_EQ(persona.status, 2);
  EXPECT_EQ(persona.out, "");
  EXPECT_TRUE(contains(persona.err, "Scaffold or check a persona")) << persona.err;

  // `-1` has to reach the option as its value to get this message; read as a flag it would be
  // reported as an unexpected argument.
  const auto age = run_tessaloom({"sweep", "--min-age-hours", "-1"});
  EXPECT_EQ(age.status, 2);
  EXPECT_TRUE(contains(age.err, "`-1` is not a non-negative number of hours")) << age.err;
}

// A driver configuration that cannot be loaded is the one thing that refuses `health`.
const std::vector<std::pair<std::string, std::string>> kUnloadableConfig = {
    {"BRIDLEWICK_CONFIG", "/no/such/bridlewick/config.toml"}};
// Only the start of the message, up to the path set in `kUnloadableConfig`; the two paths must
// stay the same. The detail that follows the path is left open.
const std::string kHealthRefusal =
    "tessaloom: invalid config: bridlewick cannot report on this host's identities: invalid "
    "config file `/no/such/bridlewick/config.toml`";

TEST(Executable, DispatcherErrorIsOneLineWithItsStatus) {
  const auto r = run_tessaloom({"health"}, SpawnOptions{.env = kUnloadableConfig});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(kHealthRefusal)) << r.err;
  EXPECT_TRUE(r.err.ends_with(
      ". `health` is a free pre-flight read of bridlewick's own data, so the only thing that "
      "refuses it is configuration it cannot load.\n"))
      << r.err;
  // Together with the ending checked above, which includes the newline, this makes the message
  // exactly one line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(Executable, HealthOnAHostWithoutHarnessesReportsEveryIdentity) {
  // Serves as PATH, home and configuration folder at once, and the test puts nothing in it, so
  // neither a harness nor the user's own settings can be found.
  base::testing::TempDir home{"health-home"};
  const std::string dir = home.path().string();
  // No harness on PATH and no token, so no probe starts a child and nothing leaves the host.
  const auto r = run_tessaloom({"health"}, SpawnOptions{.env = {{"PATH", dir},
                                                                {"HOME", dir},
                                                                {"XDG_CONFIG_HOME", dir},
                                                                {"COPILOT_GITHUB_TOKEN", ""},
                                                                {"GH_TOKEN", ""},
                                                                {"GITHUB_TOKEN", ""}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  auto report = base::parse_json(r.out);
  ASSERT_TRUE(report.has_value()) << r.out;
  EXPECT_EQ((*report)["schema_version"], "0.1");
  const auto& identities = (*report)["identities"];
  // Fatal, because the loop below indexes `executables` with the same counter: a ninth identity
  // would read past its eight names.
  ASSERT_EQ(identities.size(), 8u);
  // Every tool is missing, and each is said to be, whatever its probe would read: before, opencode
  // and goose said `no_plan_quota`, qwen and crush `no_headroom_reader`, copilot `probe_failed`.
  const std::string executables[] = {"claude", "codex", "opencode", "goose",
                                     "qwen",   "crush", "copilot",  "cursor-agent"};
  // Compared by position, so the names above must stand in the report's order.
  for (std::size_t i = 0; i < identities.size(); ++i) {
    SCOPED_TRACE(executables[i]);
    EXPECT_EQ(identities[i]["availability"]["state"], "unknown");
    EXPECT_EQ(identities[i]["availability"]["reason"]["kind"], "binary_missing");
    EXPECT_EQ(identities[i]["availability"]["reason"]["bin"], executables[i]);
  }
  // Position 6 is `copilot` in the list above, here with its three token variables emptied.
  EXPECT_EQ(identities[6]["selector"]["kind"], "ambient");
}

TEST(Executable, SweepPrintsItsReportAndExitsZero) {
  // The state and scratch directories are pointed below this root, which keeps the sweep away from
  // the real ones. The test creates neither `runs` nor `tmp`, and the sweep must still succeed.
  base::testing::TempDir root;
  const auto r =
      run_tessaloom({"sweep", "--format", "json", "--dry-run"},
                    SpawnOptions{.env = {{"TESSALOOM_STATE_DIR", (root.path() / "runs").string()},
                                         {"TMPDIR", (root.path() / "tmp").string()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("{\n  \"schema_version\": 1,\n")) << r.out;
  // The default age, as no `--min-age-hours` is given. The report states it in hours with a
  // decimal, though the parsed arguments hold it as 86'400 seconds.
  EXPECT_TRUE(contains(r.out, "\"min_age_hours\": 24.0,")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// Three steps settle the precedence: no colour when the output is a file, colour when
// CLICOLOR_FORCE is set, and none again when NO_COLOR is set beside it. ESC followed by `[` opens
// a terminal colour sequence.
TEST(Executable, ColourFollowsTheEnvironment) {
  const auto plain = run_tessaloom({"bogus"});
  EXPECT_FALSE(contains(plain.err, "\x1b[")) << "a file is not a terminal";
  const auto forced = run_tessaloom({"bogus"}, SpawnOptions{.env = {{"CLICOLOR_FORCE", "1"}}});
  EXPECT_TRUE(contains(forced.err, "\x1b[")) << forced.err;
  const auto refused =
      run_tessaloom({"bogus"}, SpawnOptions{.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}});
  EXPECT_FALSE(contains(refused.err, "\x1b["));
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process. The
// program must instead exit by itself, and with status 0, so output nobody reads does not count as
// a failure.
TEST(Executable, ClosedPipeDoesNotKillTheProcess) {
  const auto r = run_tessaloom({"--help"}, SpawnOptions{.stdout_into_closed_pipe = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
}

// With descriptors 0 and 1 closed, the next files a process opens would get those numbers. The
// refusal must still arrive on standard error, with its usual status.
TEST(Executable, RunsWithClosedStandardStreams) {
  const auto r = run_tessaloom(
      {"health"}, SpawnOptions{.env = kUnloadableConfig, .close_stdin_and_stdout = true});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with(kHealthRefusal)) << r.err;
}

}  // namespace
}  // namespace tessaloom
