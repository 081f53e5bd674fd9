/*
 * Checks the nested parts of a configuration text: harness tables, their variants and hook
 * entries. Bad texts are matched against exact messages, then one long text is read and its values
 * inspected. Both tests cover the two ways to write a harness, as a table with named keys or as an
 * array whose elements are taken by position.
 */
#include <gtest/gtest.h>

#include "driver/tests/config/config_test_support.hpp"

namespace bridlewick {
namespace {

using testing::read_error;
using testing::read_ok;

TEST(HarnessTables, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // One character over the limit: the pattern allows a first character and up to 63 more, so 64
  // pass, as the next test shows, and 65 are refused.
  const std::string long_name(65, 'a');
  // The number in `invalid length` need not be the count of elements written. Eight harness
  // elements give 8, but nine and ten variant elements both give 10: `env`, the tenth, may be left
  // out, so the first one missed is the eleventh, at zero-based position 10.
  const Case cases[] = {
      {"[harness.codex]\nModel = \"m\"",
       "unknown field `Model`, expected one of `model`, `reasoning`, `bin`, `args`, `plugins`, "
       "`allowed_tools`, `denied_tools`, `hooks`, `settings`, `env`, `variant`"},
      {"[harness.codex]\nzeta = 1\nalpha = 2",
       "unknown field `alpha`, expected one of `model`, `reasoning`, `bin`, `args`, `plugins`, "
       "`allowed_tools`, `denied_tools`, `hooks`, `settings`, `env`, `variant`"},
      {"[harness.codex.variant.\"fast mode\"]",
       "invalid harness variant name `fast mode`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex.variant.\"\"]",
       "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex.variant._x]",
       "invalid harness variant name `_x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex.variant." + long_name + "]",
       "invalid harness variant name `" + long_name + "`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex.variant.\"caf\u00e9\"]",
       "invalid harness variant name `caf\u00e9`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex]\nenv = { A = 1 }", "invalid type: integer `1`, expected a string"},
      {"[harness.codex]\nenv = \"A\"", "invalid type: string \"A\", expected a map"},
      {"[[hooks]]\nmatcher = \"x\"", "missing field `command`"},
      {"[[hooks]]\ncommand = \"c\"\ntimeout = -1", "invalid value: integer `-1`, expected u64"},
      {"[[hooks]]\ncommand = \"c\"\ntimeout = 1.5",
       "invalid type: floating point `1.5`, expected u64"},
      {"[[hooks]]\ncommand = \"c\"\nwhen = 1",
       "unknown field `when`, expected one of `command`, `matcher`, `timeout`, `plugin_name`, "
       "`harnesses`"},
      {"harness = { codex = 1979-05-27 }", "invalid type: map, expected struct HarnessConfig"},
      {"harness = { codex = \"x\" }", "invalid type: string \"x\", expected struct HarnessConfig"},
      {"harness = { codex = [\"m\", \"r\", \"b\", [], true, [], [], {}] }",
       "invalid length 8, expected struct HarnessConfig with 11 elements"},
      {"[harness.codex.variant]\nv = [\"m\", \"r\", \"b\", [], true, [], [], {}, {}]",
       "invalid length 10, expected struct VariantConfig with 13 elements"},
      {"[harness.codex.variant]\nv = [\"m\", \"r\", \"b\", [], true, [], [], {}, {}, {}]",
       "invalid length 10, expected struct VariantConfig with 13 elements"},
      {"hooks = [[\"c\", \"m\"]]", "invalid length 2, expected struct HookEntry with 5 elements"},
      {"hooks = [1]", "invalid type: integer `1`, expected struct HookEntry"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(HarnessTables, ValuesAndPositionalForm) {
  // The dotted `harness.qwen` line has to come before the first header, since after one it would
  // belong to that table. It gives nine of eleven elements and leaves out `env` and `variant`.
  FileConfig c = read_ok(
      "harness.qwen = [\"m\", \"r\", \"b\", [], true, [], [], {}, {}]\n"
      "[harness.nope]\nargs = []\n"
      "[harness.codex]\nsettings = { a = 1 }\n"
      "[harness.codex.variant." +
      std::string(64, 'v') +
      "]\n"
      "[harness.codex.variant.fast]\nunset_env = []\n"
      "[[hooks]]\ncommand = \"\"\ntimeout = 0\n"
      "[[hooks]]\ncommand = \"b\"\n");
  // The three ids are `qwen`, `nope` and `codex`. The reader takes `nope` although it is not a
  // known harness id.
  ASSERT_EQ(c.harness.size(), 3u);
  ASSERT_TRUE(c.harness["nope"].args.has_value());
  EXPECT_TRUE(c.harness["nope"].args->empty());
  EXPECT_FALSE(c.harness["nope"].model.has_value());
  const auto& settings = c.harness["codex"].settings;
  ASSERT_TRUE(settings.has_value());
  ASSERT_NE(settings->value.find("a"), nullptr);
  EXPECT_EQ(settings->value.find("a")->as_integer()->as_i64(), 1);
  EXPECT_EQ(c.harness["codex"].variant.size(), 2u);
  // An empty `unset_env` equals one that was left out, while the empty `args` above stays a set
  // value.
  EXPECT_EQ(c.harness["codex"].variant["fast"], VariantConfig{});
  const HarnessConfig& qwen = c.harness["qwen"];
  EXPECT_EQ(qwen.model, "m");
  EXPECT_EQ(qwen.plugins, true);
  EXPECT_TRUE(qwen.env.empty());
  EXPECT_TRUE(qwen.variant.empty());
  ASSERT_TRUE(c.hooks.has_value());
  ASSERT_EQ(c.hooks->size(), 2u);
  // An empty command is accepted; what the reader refuses is a hook without the key.
  EXPECT_EQ((*c.hooks)[0].command, "");
  EXPECT_EQ((*c.hooks)[0].timeout, 0u);
  EXPECT_EQ((*c.hooks)[1].command, "b");
  // An empty list is kept as set, so it can be told from a text that has no `hooks`.
  FileConfig empty_hooks = read_ok("hooks = []");
  ASSERT_TRUE(empty_hooks.hooks.has_value());
  EXPECT_TRUE(empty_hooks.hooks->empty());
}

}  // namespace
}  // namespace bridlewick
