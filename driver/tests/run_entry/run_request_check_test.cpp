// The check of a run's settings that a host makes before it asks for a run: the same refusals as
// the run's, each with the configuration keys that decide it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "driver/domain/config/file_config.hpp"
#include "driver/domain/runner/settings_keys.hpp"
#include "driver/io/runner/run_harnesses.hpp"

namespace bridlewick {
namespace {

namespace fs = std::filesystem;

// One row of the table. The loop below starts from settings that pass, lets `tune` break them, and
// compares the refusal's text and then its keys. A row with an empty `refusal` must pass, and its
// `keys` are not compared.
struct RequestCase {
  const char* name;
  // May be empty, as in the first row; the loop tests it before the call, since calling an empty
  // std::function throws.
  std::function<void(RunRequest&, FileConfig&)> tune;
  bool read_relative_schema = true;
  std::string refusal;  // "" when the settings pass
  // In the order the check gives them: the comparison is element by element, so the same keys in
  // another order fail the row.
  std::vector<std::string_view> keys;
};

TEST(RunRequestCheck, RefusesAsTheRunDoesAndNamesTheDecidingKeys) {
  ::base::testing::TempDir dir;
  ::base::testing::write_file_text(dir.path() / "schema.json", "{\"type\":\"object\"}");
  // An absolute path to a file that exists, so the row using it does not depend on the run's
  // folder. The lambda captures this string by reference, so it has to outlive the table.
  const std::string schema = (dir.path() / "schema.json").string();
  const RequestCase cases[] = {
      {"one harness, nothing more", {}, true, "", {}},
      {"no harness",
       [](RunRequest&, FileConfig& c) { c.harnesses = StringList{}; },
       true,
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "bridlewick.toml (harness ids: claude-code, codex, opencode, goose, qwen, crush, copilot, "
       "cursor)",
       {"harnesses", "all", "exclude"}},
      {"a streamed turn of a configuration with a schema",
       [&](RunRequest& r, FileConfig& c) {
         r.stream = true;
         c.schema_file = schema;
       },
       true,
       "invalid --stream: --stream is incompatible with --schema: structured-output validation "
       "and its retry loop need the complete answer, not an incremental stream.",
       {"schema_file", "stream", "run_mode", "harnesses"}},
      // Where the run's folder is not known, a relative schema counts as set, unread.
      {"a relative schema the check does not read",
       [](RunRequest& r, FileConfig& c) {
         // No file exists at this path. Getting the --stream refusal here, and not the read error
         // of the next row, shows that the schema was never opened.
         r.stream = true;
         c.schema_file = "nowhere/schema.json";
       },
       false,
       "invalid --stream: --stream is incompatible with --schema: structured-output validation "
       "and its retry loop need the complete answer, not an incremental stream.",
       {"schema_file", "stream", "run_mode", "harnesses"}},
      {"a relative schema read against the run's folder",
       [](RunRequest&, FileConfig& c) { c.schema_file = "nowhere/schema.json"; },
       true,
       "could not read schema file `" + (dir.path() / "nowhere/schema.json").string() +
           "`: No such file or directory (os error 2)",
       {"schema_file"}},
      {"a session over two harnesses in parallel",
       [](RunRequest& r, FileConfig& c) {
         r.session = "s";
         // Takes the place of the starting list of one harness; the expected text repeats its
         // count, 2, and its ids in this order.
         c.harnesses = StringList{"claude-code", "codex"};
         c.run_mode = RunMode::Parallel;
       },
       true,
       "--session needs exactly one harness in the parallel run mode (a named session belongs to "
       "one harness), but 2 were selected: claude-code, codex. Use --run-mode fallback to bind a "
       "named session to a priority chain (it anchors to the first session-capable harness).",
       {"run_mode", "harnesses"}},
      {"a mode the harness lacks",
       [](RunRequest&, FileConfig& c) {
         c.harnesses = StringList{"crush"};
         c.mode = PermissionMode::Edit;
       },
       true,
       "harness `crush` does not support `--mode edit`: `crush run` approves every permission "
       "request itself, so it has no gate to hold that mode to; its default and bypass modes "
       "both run every tool call. supported modes: default, bypass",
       {"mode", "bypass"}},
      // An option of the request alone is decided by no key.
      {"control without a session",
       [](RunRequest& r, FileConfig&) { r.control = true; },
       true,
       "--control requires --session <NAME>: a run with no caller-owned handle has no address an "
       "`bridlewick interrupt` process could resolve",
       {}},
  };
  for (const RequestCase& c : cases) {
    // Built anew for each row, so that what one row's `tune` sets cannot reach the next.
    RunRequest request;
    // The base for a relative schema: "nowhere/schema.json" becomes the path under `dir` that the
    // read error quotes.
    request.cwd = dir.path();
    request.prompts = {"hi"};
    request.session_dir = dir.path() / "sessions";
    FileConfig config;
    // An empty selection is refused by itself, so the rows start with one harness and `tune` runs
    // afterwards to override it.
    config.harnesses = StringList{"claude-code"};
    if (c.tune) c.tune(request, config);
    SettingsCheckOptions options;
    options.read_relative_schema = c.read_relative_schema;
    options.warn = [](const std::string&) {};
    auto checked = check_run_request(request, config, options);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the expectation fails, so `error()` is not
      // read from a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << fmt_driver_error(checked.error());
      continue;
    }
    // ASSERT leaves the whole test, not just this row: the lines below need an error to read.
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(fmt_driver_error(checked.error()), c.refusal) << c.name;
    // The keys are worked out from the error alone, without the request or the configuration.
    const auto keys = settings_keys_of(checked.error());
    EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()), c.keys) << c.name;
  }
}

}  // namespace
}  // namespace bridlewick
