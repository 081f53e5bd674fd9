/*
 * Checks the pure choices made around a run: which output format a harness gets, which result
 * belongs to an identity, which words launch a server or a turn, and how a relative run directory
 * becomes absolute. The format tests walk the harness registry and compare the choice with each
 * descriptor's own fields, so a new registry entry is tested without being listed here. The
 * command tests take `compose_harness_command` as the reference. The directory test changes the
 * process-wide current directory and has to put it back before an assertion can leave the test.
 */
#include "driver/domain/runner/run_entry_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "driver/domain/adapters/command/turn_command.hpp"
#include "driver/domain/harness/harness_registry.hpp"
#include "driver/io/runner/run_paths.hpp"

namespace bridlewick {
namespace {

TEST(RunEntryHelpers, OutputFormatRules) {
  const HarnessDescriptor& codex = *find_harness_descriptor("codex");
  const HarnessDescriptor& claude = *find_harness_descriptor("claude-code");
  const HarnessDescriptor& qwen = *find_harness_descriptor("qwen");
  const std::optional<std::string> no_binding;
  // An explicit format wins over history, streaming and sessions.
  EXPECT_EQ(choose_output_format(OutputFormat::Text, true, true, codex, "codex", "codex"),
            OutputFormat::Text);
  EXPECT_EQ(choose_output_format({}, true, true, codex, no_binding, "codex"), codex.timing_format);
  EXPECT_EQ(choose_output_format({}, true, true, claude, no_binding, "claude-code"),
            OutputFormat::StreamJson);
  // The session-bearing format is chosen because the binding equals the identity; with both flags
  // false, nothing else asks for it.
  EXPECT_EQ(choose_output_format({}, false, false, qwen, std::string("qwen"), "qwen"),
            OutputFormat::StreamJson);  // its first session-bearing format
  // The binding `qwen:fast` is not the identity `qwen`, so it counts as no binding and the default
  // stands.
  EXPECT_EQ(choose_output_format({}, false, false, qwen, std::string("qwen:fast"), "qwen"),
            qwen.default_format);
  for (const HarnessDescriptor& d : harness_registry()) {
    EXPECT_EQ(choose_output_format({}, false, false, d, no_binding, d.id), d.default_format);
  }
  // codex, opencode and copilot print their json lines as their stream; the others their
  // stream-json.
  for (const HarnessDescriptor& d : harness_registry()) {
    SCOPED_TRACE(d.id);
    const bool own_stream = d.id != "codex" && d.id != "opencode" && d.id != "copilot";
    // `takes_output_format` is tested first, so a harness that takes none expects text whatever
    // its id.
    const OutputFormat printed = !d.takes_output_format ? OutputFormat::Text
                                 : own_stream           ? OutputFormat::StreamJson
                                                        : OutputFormat::Json;
    // Even an explicit format is mapped to what the harness can print: StreamJson asked of codex
    // does not come back as StreamJson.
    EXPECT_EQ(choose_output_format(OutputFormat::StreamJson, false, false, d, no_binding, d.id),
              printed);
    EXPECT_EQ(printed_format(d, OutputFormat::StreamJson), printed);
  }
}

// A harness whose command line asks for no output format prints text whatever the run asked
// for, and its turns are read as text; the registry says which harnesses those are, as their
// command lines do.
TEST(RunEntryHelpers, AHarnessAskedForNoFormatRunsInText) {
  for (const HarnessDescriptor& d : harness_registry()) {
    SCOPED_TRACE(d.id);
    TurnSpec spec;
    spec.binary = std::string(d.binary);
    spec.prompt = "hi";
    spec.descriptor = &d;
    // The same spec is composed twice with only the format changed, so a difference in argv can
    // come from nothing else.
    spec.output_format = OutputFormat::Text;
    const auto as_text = compose_harness_command(spec).argv;
    spec.output_format = OutputFormat::Json;
    // This holds both ways: a set flag must change the command line, and a clear one must leave it
    // identical.
    EXPECT_EQ(compose_harness_command(spec).argv != as_text, d.takes_output_format);
    const OutputFormat chosen =
        choose_output_format(OutputFormat::Json, true, true, d, std::string(d.id), d.id);
    EXPECT_EQ(chosen, d.takes_output_format ? OutputFormat::Json : OutputFormat::Text);
  }
}

TEST(RunEntryHelpers, ResultsAreFoundByWholeIdentity) {
  std::vector<RunResult> results(2);
  // The longer identity comes first, so a prefix match on `codex` would return the wrong element.
  results[0].harness_id = "codex:fast";
  results[1].harness_id = "codex";
  EXPECT_EQ(find_result_by_harness(results, "codex"), &results[1]);
  // With the exact match gone, `codex:fast` alone must give null, not a near match.
  results.pop_back();
  EXPECT_EQ(find_result_by_harness(results, "codex"), nullptr);
}

TEST(RunEntryHelpers, CommandWords) {
  const HarnessDescriptor& opencode = *find_harness_descriptor("opencode");
  ASSERT_TRUE(opencode.server);
  auto words = server_launch_words(std::string("/bin/opencode"), *opencode.server);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "/bin/opencode");
  EXPECT_TRUE(turn_command_words(nullptr).empty());
  TurnSpec spec;
  spec.binary = "qwen";
  spec.prompt = "hi";
  spec.descriptor = find_harness_descriptor("qwen");
  EXPECT_EQ(turn_command_words(&spec), compose_harness_command(spec).argv);
}

TEST(RunEntryHelpers, AbsoluteRunDirectory) {
  ::base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub" / "dir");
  // Absolute, so it can be returned to even from a directory that has been removed.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto resolved = absolute_run_dir(std::filesystem::path("sub/dir"));
  EXPECT_EQ(absolute_path_text("x/y"), (dir.path() / "x/y").string());
  // Restored before the ASSERT, which returns from the test on failure and would leave later tests
  // in the temporary directory.
  std::filesystem::current_path(here);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, dir.path() / "sub/dir");
  // Empty text stays empty and does not become the current directory.
  EXPECT_EQ(absolute_path_text(""), "");

  // With the current directory gone it cannot be made absolute.
  ::base::testing::TempDir gone;
  std::filesystem::current_path(gone.path());
  std::filesystem::remove(gone.path());
  auto refused = absolute_run_dir(std::filesystem::path("sub/dir"));
  std::filesystem::current_path(here);
  std::filesystem::create_directories(gone.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt_driver_error(refused.error()),
            "could not open the control socket `sub/dir`: `sub/dir` is not an absolute path");
}

}  // namespace
}  // namespace bridlewick
