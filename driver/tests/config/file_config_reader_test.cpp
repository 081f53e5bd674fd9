/*
 * Checks how a TOML text becomes a FileConfig, through the helpers that parse the text and hand
 * its root table to the reader. A table of bad texts fixes the exact refusal messages, one longer
 * text shows which unusual values are accepted and how they are stored, and a last case looks at
 * where in the text an error points.
 */
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "driver/tests/config/config_test_support.hpp"

namespace bridlewick {
namespace {

using testing::read_error;
using testing::read_ok;

// The 28 top-level keys in the order the message lists them. A new key has to be added here at the
// same place, or the two unknown-field cases fail.
constexpr std::string_view kAllKeys =
    "`extends`, `all`, `harnesses`, `exclude`, `model`, `models`, `system`, `reasoning`, "
    "`bypass`, `mode`, `timeout`, `output_format`, `stream`, `schema_file`, `schema_max_retries`, "
    "`server_overloaded_max_retries`, `max_parallel`, `run_mode`, `require_available`, "
    "`history`, `history_dir`, `history_pointer_file`, `history_labels`, `allowed_tools`, "
    "`denied_tools`, `hooks`, `env`, `harness`";

TEST(FileConfigReader, EmptyFileIsTheEmptyRecord) {
  EXPECT_EQ(read_ok(""), FileConfig{});
}

TEST(FileConfigReader, Refusals) {
  struct Case {
    const char* text;
    std::string message;
  };
  // When a text has two faults, the message names the one whose key sorts first, not the one
  // written first: with `zeta` before `alpha` the refusal is about `alpha`. The `output_format`
  // cases show the table form of a word: exactly one key, whose value must be an empty table or
  // array.
  const Case cases[] = {
      {"Mode = \"plan\"", "unknown field `Mode`, expected one of " + std::string(kAllKeys)},
      {"zeta = 1\nalpha = 2", "unknown field `alpha`, expected one of " + std::string(kAllKeys)},
      {"mode = \"read_only\"",
       "unknown variant `read_only`, expected one of `read-only`, `plan`, `default`, `edit`, "
       "`auto`, `bypass`"},
      {"mode = \"Plan\"",
       "unknown variant `Plan`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, "
       "`bypass`"},
      {"run_mode = \"serial\"", "unknown variant `serial`, expected `parallel` or `fallback`"},
      {"output_format = { json = 1 }", "expected table, found integer"},
      {"output_format = {}", "wanted exactly 1 element, found 0 elements"},
      {"output_format = { json = {}, text = {} }", "wanted exactly 1 element, more than 1 element"},
      {"output_format = { json = { a = 1 } }", "expected empty table"},
      {"output_format = { json = [1] }", "expected empty array"},
      {"output_format = 3", "wanted string or table"},
      {"extends = \"\"", "`extends` must be a non-empty path without NUL"},
      {"extends = \"a\\u0000b\"", "`extends` must be a non-empty path without NUL"},
      {"timeout = -5", "invalid value: integer `-5`, expected u64"},
      {"timeout = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"timeout = 2.0", "invalid type: floating point `2.0`, expected u64"},
      {"timeout = \"30\"", "invalid type: string \"30\", expected u64"},
      {"max_parallel = -1", "invalid value: integer `-1`, expected usize"},
      {"schema_max_retries = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"all = \"true\"", "invalid type: string \"true\", expected a boolean"},
      {"harnesses = \"codex\"", "invalid type: string \"codex\", expected a sequence"},
      {"harnesses = [\"codex\", 7]", "invalid type: integer `7`, expected a string"},
      {"env = \"x\"", "invalid type: string \"x\", expected a map"},
      {"history_labels = { team = \"\" }", "invalid history label `team`: value must not be empty"},
      {"history_labels = { zz = \"\", \"-bad\" = \"x\" }",
       "invalid history label key `-bad`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit"},
      {"hooks = { command = \"x\" }", "invalid type: map, expected a sequence"},
      {"system = \"tab\\there\"\nmodel = 5", "invalid type: integer `5`, expected a string"},
  };
  // read_error gives an empty string for an accepted text, which matches none of the messages, so
  // wrongly accepting a text fails too.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(FileConfigReader, AcceptedValues) {
  // `max_parallel` here is 2^64 - 1, above the signed 64-bit maximum, so the number must pass
  // through the parser without being cut to a signed value.
  FileConfig c = read_ok(
      "timeout = 0\nmax_parallel = 18446744073709551615\nschema_max_retries = 4294967295\n"
      "models = []\nenv = {}\nsystem = \"\"\nextends = \"../base.toml\"\n"
      "output_format = { stream-json = {} }\nmode = { plan = [] }\nrun_mode = \"parallel\"\n"
      "history_labels = { b = \"2\", a = \"1\" }\nharnesses = [\"codex\", \"codex\"]");
  EXPECT_EQ(c.timeout, 0u);
  EXPECT_EQ(c.max_parallel, 18446744073709551615ull);
  EXPECT_EQ(c.schema_max_retries, 4294967295u);
  ASSERT_TRUE(c.models.has_value());
  EXPECT_TRUE(c.models->empty());
  EXPECT_TRUE(c.env.empty());
  // An empty string in a file is a set value, unlike an empty environment variable.
  EXPECT_EQ(c.system, "");
  EXPECT_EQ(c.extends, std::filesystem::path("../base.toml"));
  EXPECT_EQ(c.output_format, OutputFormat::StreamJson);
  EXPECT_EQ(c.mode, PermissionMode::Plan);
  EXPECT_EQ(c.run_mode, RunMode::Parallel);
  EXPECT_EQ(c.history_labels, (HistoryLabels{{"a", "1"}, {"b", "2"}}));
  // Duplicates are kept as written; the reader does not reduce the list.
  EXPECT_EQ(c.harnesses, (StringList{"codex", "codex"}));
  EXPECT_FALSE(c.all.has_value());
  // An empty env table is the same as none; an empty models array is not.
  EXPECT_EQ(read_ok("env = {}"), FileConfig{});
  EXPECT_NE(read_ok("models = []"), FileConfig{});
}

TEST(FileConfigReader, ErrorCarriesPositionOfTheFault) {
  auto c = testing::read_config("model = \"a\"\n[harness.codex]\nargs = [\"x\", 3]\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "invalid type: integer `3`, expected a string");
  ASSERT_TRUE(c.error().span.has_value());
  // The span starts at the zero-based byte offset of the bad element itself. The prefix has 12
  // bytes for the first line, 16 for the second and 13 before `3`, so the fault is at 41.
  EXPECT_EQ(c.error().span->begin,
            std::string_view("model = \"a\"\n[harness.codex]\nargs = [\"x\", ").size());
}

}  // namespace
}  // namespace bridlewick
