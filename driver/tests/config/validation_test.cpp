/*
 * Feeds small TOML texts to the config checks and pins the exact refusal each one earns, where it
 * points and which fault wins when a text holds several. Each row of the table goes two ways: the
 * text is read and validated directly, which gives the bare message, and then parsed as a whole,
 * which must give the same message plus a line and column. Rows with an empty message must pass
 * both ways. Row order carries no meaning, but the order of the checks does, and rows with two
 * faults hold it in place. A last test covers the helpers that spell section headings and judge
 * variable names.
 */
#include "driver/domain/config/config_validation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver/domain/config/file_config_reader.hpp"
#include "driver/tests/config/config_test_support.hpp"

namespace bridlewick {
namespace {

// Validates an already read config, so the faults in the table are ones of meaning, not of TOML
// syntax. An accepted config gives no message, which becomes the empty string here; that is why an
// empty `message` in a row stands for acceptance.
std::string refusal(std::string_view text) {
  FileConfig config = testing::read_ok(text);
  return validate_file_config(config).value_or("");
}

// Compared as part of the whole message, so the order of the ids and the separators matter as much
// as the ids themselves. A new harness id in that message needs the same change here.
constexpr std::string_view kIds =
    "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

TEST(ConfigValidation, ChecksInOrder) {
  // An empty `message` means the text must be accepted, and then `place` is left empty too and
  // never looked at.
  struct Case {
    std::string text;
    std::string message;
    std::string place;  // "{line}:{column}" of the refusal, for a refused text
  };
  // The id is quoted as the user wrote it. `Codex` is refused with its capital kept, which also
  // shows that ids are matched by case.
  auto unknown_id = [&](std::string_view id) {
    return "unknown harness id `" + std::string(id) + "`. valid ids: " + std::string(kIds);
  };
  // The refusal names the harnesses whose settings file takes a `settings` table.
  auto undeliverable = [](std::string_view key, std::string_view id) {
    // The arguments are numbered because the harness id appears three times in the text: once in
    // the complaint and once in each suggested table heading.
    return fmt::format(
        "bridlewick cannot deliver `{0}` for harness `{1}`: its config file has no mapping for "
        "it. Use `[harness.{1}.settings]` if the harness has a config file (the harnesses with "
        "one: claude-code, opencode, qwen, crush, cursor), or `[harness.{1}] args` for "
        "flag-based harnesses",
        key, id);
  };
  // `where` brings its own backticks, so a caller passes "`env`" for the top-level table or
  // "`[harness.qwen] env`" for a harness's table.
  auto bad_name = [](std::string_view name, std::string_view where) {
    return fmt::format(
        "`{}` in {} is no environment variable name: names must match [A-Za-z_][A-Za-z0-9_]*", name,
        where);
  };
  // The command is echoed unchanged. The row with a leading space and two spaces before `mock`
  // expects both back in the message, although the check itself sees past them and past the folder
  // in front of `bridlewick`.
  auto mock_gate = [](std::string_view command) {
    return fmt::format(
        "the `[[hooks]]` entry whose command is `{}` works through the mock gate (`bridlewick "
        "mock`), which the tool's hooks would call on each tool call, and that gate is not part "
        "of this build; remove the entry",
        command);
  };
  const Case cases[] = {
      // The env_file check comes first even with other faults further on.
      {"all = true\nharnesses = []\n[harness.codex.variant.v]\nenv_file = \"\"",
       "variant `env_file` must be a non-empty path without NUL", "4:1"},
      {"all = true\nharnesses = []", "`all = true` and `harnesses` are mutually exclusive", "1:1"},
      {"all = false\nharnesses = [\"codex\"]", "", ""},
      {"harnesses = [\"codex:fast\"]", "", ""},
      {"harnesses = [\"codex:\"]",
       "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}", "1:14"},
      {"exclude = [\"Codex\"]", unknown_id("Codex"), "1:12"},
      {"[harness.nope]", unknown_id("nope"), "1:10"},
      {"[[hooks]]\ncommand = \"  \"", "a `[[hooks]]` entry needs a non-empty `command`", "2:1"},
      {"[[hooks]]\ncommand = \"x\"\nharnesses = [\"claude-code:fast\"]",
       "`[[hooks]].harnesses` accepts base harness ids, not variant selector `claude-code:fast`; "
       "variants share one synced harness config",
       "3:14"},
      {"[[hooks]]\ncommand = \"x\"\nharnesses = [\"nope\"]", unknown_id("nope"), "3:14"},
      // A hook that runs the mock gate cannot work in this build, by name or by path.
      {"[[hooks]]\ncommand = \"bridlewick mock claude-code --rules /r.json\"",
       mock_gate("bridlewick mock claude-code --rules /r.json"), "2:1"},
      {"[[hooks]]\ncommand = \" /opt/bin/bridlewick  mock codex\"",
       mock_gate(" /opt/bin/bridlewick  mock codex"), "2:1"},
      {"[[hooks]]\ncommand = \"bridlewick-mock claude-code\"", "", ""},
      {"[[hooks]]\ncommand = \"/opt/gate mock\"", "", ""},
      {"[harness.qwen]\nplugins = false",
       "`plugins` in `[harness.qwen]` is not supported for harness `qwen`: only `codex` has a "
       "plugins feature to toggle",
       "2:1"},
      {"[harness.qwen]\nplugins = false\n[harness.qwen.variant.b]\nplugins = true",
       "`plugins` in `[harness.qwen.variant.b]` is not supported for harness `qwen`: only "
       "`codex` has a plugins feature to toggle",
       "4:1"},
      {"[harness.codex]\nplugins = true", "", ""},
      {"[harness.qwen]\nbin = \"~/tools/qwen\"\n[harness.qwen.variant.v]\nbin = \"~\"", "", ""},
      {"[harness.qwen.variant.v]\nbin = \"~bob/qwen\"",
       "`bin = \"~bob/qwen\"`: only `~/` is read, as your home folder; name another user's folder "
       "by its full path",
       "2:1"},
      {"[harness.goose]\nsettings = {}", undeliverable("settings", "goose"), "2:1"},
      {"[harness.goose]\nsettings = {}\nallowed_tools = []",
       undeliverable("allowed_tools", "goose"), "3:1"},
      // A rules file carries allow and deny rules but no hooks or settings.
      {"[harness.codex]\nallowed_tools = []\ndenied_tools = []", "", ""},
      {"[harness.codex]\nsettings = {}", undeliverable("settings", "codex"), "2:1"},
      {"[harness.claude-code]\nhooks = \"x\"",
       "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)",
       "2:1"},
      {"[harness.qwen]\nhooks = \"x\"", undeliverable("hooks", "qwen"), "2:1"},
      {"[harness.opencode.variant.v]\ndenied_tools = []",
       "bridlewick cannot deliver `denied_tools` for harness variant `opencode:v`", "2:1"},
      {"[harness.opencode.variant.v]\nsettings = 1",
       "`settings` for harness variant `opencode:v` must be a table", "2:1"},
      // A bad name is refused naming itself and the table that holds it, at its key.
      {"env = { 1A = \"x\" }", bad_name("1A", "`env`"), "1:9"},
      {"env = { A-B = \"x\" }", bad_name("A-B", "`env`"), "1:9"},
      {"[harness.qwen]\nenv = { \"A B\" = \"x\" }", bad_name("A B", "`[harness.qwen] env`"), "2:9"},
      {"[harness.codex.variant.v]\nenv = { 9 = \"x\" }",
       bad_name("9", "`[harness.codex.variant.v] env`"), "2:9"},
      {"[harness.codex.variant.v]\nenv_from = { 9 = \"HOME\" }",
       bad_name("9", "`[harness.codex.variant.v] env_from`"), "2:14"},
      // An `env_from` entry written as a variable and its folder says how the entry reads.
      {"[harness.claude-code.variant.work]\nenv_from = { CLAUDE_CONFIG_DIR = \"/home/me/.cw\" }",
       "`[harness.claude-code.variant.work] env_from` maps `CLAUDE_CONFIG_DIR` to `/home/me/.cw`, "
       "which is no variable name: an `env_from` entry names, as its value, another variable of "
       "bridlewick's environment whose value is the folder (`CLAUDE_CONFIG_DIR = "
       "\"WORK_CLAUDE_CONFIG_DIR\"` with WORK_CLAUDE_CONFIG_DIR set to the folder); to give the "
       "folder itself, set `CLAUDE_CONFIG_DIR` under `env`",
       "2:14"},
      {"[harness.codex.variant.v]\nenv_from = { CODEX_HOME = \"WORK_CODEX\" }", "", ""},
      {"env = { _abc = \"x\", abc9 = \"y\" }", "", ""},
      // Each check runs only when every earlier one passed.
      {"all = true\nharnesses = [\"nope\"]", "`all = true` and `harnesses` are mutually exclusive",
       "1:1"},
      {"harnesses = [\"nope:\"]", unknown_id("nope"), "1:14"},
      {"[harness.nope]\n[[hooks]]\ncommand = \"\"", unknown_id("nope"), "1:10"},
      {"[[hooks]]\ncommand = \"\"\n[harness.qwen]\nplugins = true",
       "a `[[hooks]]` entry needs a non-empty `command`", "2:1"},
      {"[harness.claude-code]\nhooks = 1\n[harness.claude-code.variant.v]\nsettings = 1",
       "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)",
       "2:1"},
      {"[harness.opencode.variant.a]\nsettings = 1\n[harness.opencode.variant.b]\n"
       "denied_tools = []",
       "`settings` for harness variant `opencode:a` must be a table", "2:1"},
      {"env = { 1A = \"x\" }\n[harness.goose]\nsettings = {}", undeliverable("settings", "goose"),
       "3:1"},
      {"exclude = [\"codex:\"]\nenv = { 1A = \"x\" }", bad_name("1A", "`env`"), "2:9"},
  };
  // The failure output of the checks below carries the TOML text, since the rows have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), c.message) << c.text;
    // The reader of the text places the refusal at the entry or element that decides it.
    auto parsed = parse_file_config(c.text);
    // An accepted text has no error to open, so the row ends here, before the checks on message
    // and place.
    if (c.message.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text;
      continue;
    }
    // A fatal check, because the next lines read `error()`, which exists only when parsing failed.
    // It ends the whole test, so later rows do not run after such a failure.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().detail, c.message) << c.text;
    const auto& place = parsed.error().place;
    ASSERT_TRUE(place.has_value()) << c.text;
    // Joined into one string so that a mismatch shows line and column together.
    EXPECT_EQ(fmt::format("{}:{}", place->line, place->column), c.place) << c.text;
    EXPECT_EQ(place->message, c.message) << c.text;
  }
  // The place carries the line the driver shows beneath a fault.
  auto parsed = parse_file_config("model = \"m\"\nharnesses = [\"codex\", \"nope\"]\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().place->excerpt,
            "\n  2 | harnesses = [\"codex\", \"nope\"]\n    |                       ^");
}

TEST(ConfigValidation, Helpers) {
  // With no variant the heading stops at the harness id; with one, `.variant.` and its name
  // follow. The refusals above quote headings in this same form.
  EXPECT_EQ(format_harness_section_key("codex", std::nullopt), "[harness.codex]");
  EXPECT_EQ(format_harness_section_key("codex", "fast"), "[harness.codex.variant.fast]");
  // The two shortest inputs of the pattern: it needs one leading letter or underscore, so the
  // empty name fails, while a lone `_` passes because the characters after the first are optional.
  EXPECT_FALSE(is_env_var_name(""));
  EXPECT_TRUE(is_env_var_name("_"));
}

}  // namespace
}  // namespace bridlewick
