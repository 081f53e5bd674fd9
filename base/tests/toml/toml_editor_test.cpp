/*
 * Checks that editing a TOML document changes the text only where the edit falls, leaving
 * comments, spacing, quoting and line endings alone. Each test parses a text into an editor,
 * applies `set`, `ensure_table` or `remove` by key path, and compares the rendered text in full or
 * at its end. Some also look a value up through `find`, which must agree with the edited text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/toml/toml_editor.hpp"

namespace {

using base::TomlEditor;

// Expects text that parses: the check records a failure but does not stop, and the editor is moved
// out of the result straight after it.
TomlEditor edit(const std::string& text) {
  auto editor = TomlEditor::parse(text);
  EXPECT_TRUE(editor.has_value()) << (editor ? "" : editor.error().message);
  return std::move(*editor);
}

// Mixes the forms an editor could disturb: trailing comments, a literal string, a dotted key
// holding an inline table that spans lines, and a last line ending in CR LF while the others end
// in LF.
const std::string kDocument =
    "# harness settings\n"
    "harnesses = [\"codex\", \"codex:fast\"]  # the chain\n"
    "schema_file = './s.json'\n"
    "\n"
    "[harness.codex]   # per-harness\n"
    "model = \"o3\"\n"
    "variant.fast = { env_file = \"fast.env\", args = [\n"
    "  \"--quick\",  # keep\n"
    "] }\n"
    "\n"
    "[env]\n"
    "A = \"1\"\r\n";

TEST(TomlEditor, UntouchedDocumentRendersByteForByte) {
  EXPECT_EQ(edit(kDocument).text(), kDocument);
  EXPECT_EQ(edit("").text(), "");
  EXPECT_EQ(edit("a = 1").text(), "a = 1");
}

TEST(TomlEditor, ReplacingValuesKeepsEverythingElse) {
  TomlEditor doc = edit(kDocument);
  // The three paths reach their values in different ways: a root key, a key inside an inline table
  // under a dotted key, and a plain key under a header.
  ASSERT_TRUE(doc.set({"schema_file"}, base::make_toml_string("/p/s.json")));
  ASSERT_TRUE(doc.set({"harness", "codex", "variant", "fast", "env_file"},
                      base::make_toml_string("/p/fast.env")));
  ASSERT_TRUE(doc.set({"harness", "codex", "model"}, base::make_toml_string("gpt \"x\"")));
  std::string want = kDocument;
  // The replaced lengths count the quotes: `'./s.json'` is 8 characters plus 2. The literal
  // string's single quotes give way to the double quotes of the new value.
  want.replace(want.find("'./s.json'"), 10, "\"/p/s.json\"");
  want.replace(want.find("\"fast.env\""), 10, "\"/p/fast.env\"");
  want.replace(want.find("\"o3\""), 4, "\"gpt \\\"x\\\"\"");
  EXPECT_EQ(doc.text(), want);
  // `find` gives the decoded string, without the backslashes that the rendered text needs.
  EXPECT_EQ(*doc.find({"harness", "codex", "model"})->as_string(), "gpt \"x\"");
}

TEST(TomlEditor, AddsKeysWhereTheirTableIs) {
  TomlEditor doc = edit(kDocument);
  // Four places for a new key: after the last root key and before the blank line, at the end of
  // its header's section, inside the braces of an inline table, and, where the table does not
  // exist yet, under a new header at the end. The line added after the CR LF one ends in LF.
  ASSERT_TRUE(doc.set({"mode"}, base::make_toml_string("plan")));
  ASSERT_TRUE(doc.set({"env", "TESSALOOM_SCRATCH_DIR"}, base::make_toml_string("/m")));
  ASSERT_TRUE(doc.set({"harness", "codex", "variant", "fast", "n"},
                      base::make_toml_integer(base::TomlInteger::of(2))));
  ASSERT_TRUE(doc.set({"harness", "codex", "variant", "slow", "n"}, base::make_toml_boolean(true)));
  EXPECT_EQ(doc.text(),
            "# harness settings\n"
            "harnesses = [\"codex\", \"codex:fast\"]  # the chain\n"
            "schema_file = './s.json'\n"
            "mode = \"plan\"\n"
            "\n"
            "[harness.codex]   # per-harness\n"
            "model = \"o3\"\n"
            "variant.fast = { env_file = \"fast.env\", args = [\n"
            "  \"--quick\",  # keep\n"
            "], n = 2 }\n"
            "\n"
            "[env]\n"
            "A = \"1\"\r\n"
            "TESSALOOM_SCRATCH_DIR = \"/m\"\n"
            "\n"
            "[harness.codex.variant.slow]\n"
            "n = true\n");
  EXPECT_TRUE(doc.find({"harness", "codex", "variant", "slow", "n"})->is_boolean());
}

TEST(TomlEditor, MissingTablesBecomeHeadersAtTheEnd) {
  TomlEditor doc = edit("harnesses = [\"claude-code\"]\n# end");
  ASSERT_TRUE(doc.set({"harness", "claude-code", "model"}, base::make_toml_string("m")));
  ASSERT_TRUE(doc.ensure_table({"env"}));
  // Adds no text, because `[harness.claude-code]` has already brought `harness` into being.
  ASSERT_TRUE(doc.ensure_table({"harness"}));
  EXPECT_EQ(
      doc.text(),
      "harnesses = [\"claude-code\"]\n# end\n\n[harness.claude-code]\nmodel = \"m\"\n\n[env]\n");
  // The implicit parent stays implicit: its keys go into a header of its own.
  ASSERT_TRUE(doc.set({"harness", "x"}, base::make_toml_integer(base::TomlInteger::of(1))));
  EXPECT_TRUE(doc.text().ends_with("[env]\n\n[harness]\nx = 1\n"));

  TomlEditor empty = edit("");
  // The whole number is written as `2.0`, since a bare `2` would read back as an integer.
  ASSERT_TRUE(empty.set({"a"}, base::make_toml_float(2)));
  EXPECT_EQ(empty.text(), "a = 2.0\n");
  TomlEditor headers_only = edit("# c\n[t]\n");
  // With no root key to follow, the new one goes below the leading comment and above the first
  // header, as a key after `[t]` would belong to that table.
  ASSERT_TRUE(headers_only.set({"a"}, base::make_toml_string("v")));
  EXPECT_EQ(headers_only.text(), "# c\na = \"v\"\n\n[t]\n");
}

TEST(TomlEditor, RemovesKeysAndTablesWithTheirSubTables) {
  TomlEditor doc = edit(
      "a = 1 # gone\n"
      "keep = 2\n"
      "t.x = 1\n"
      "\n"
      "[harness]\n"
      "x = 1\n"
      "# about codex\n"
      "[harness.codex]\n"
      "model = \"m\"\n"
      "[other]\n"
      "inline = { a = 1, b = 2, c = 3 }\n"
      "one = { a = 1, }\n");
  // A removed key takes its trailing comment along, and removing `t` takes the dotted `t.x`.
  // Removing `harness` also drops `[harness.codex]`, but the comment line above that header stays.
  EXPECT_EQ(doc.remove({"a"}), true);
  EXPECT_EQ(doc.remove({"t"}), true);
  EXPECT_EQ(doc.remove({"harness"}), true);
  // Commas go with their entries: taking out `b` and then `c` leaves `{ a = 1 }`, and emptying the
  // table with a trailing comma leaves `{}`.
  EXPECT_EQ(doc.remove({"other", "inline", "b"}), true);
  EXPECT_EQ(doc.remove({"other", "inline", "c"}), true);
  EXPECT_EQ(doc.remove({"other", "one", "a"}), true);
  // A path that names nothing is answered with false, not an error.
  EXPECT_EQ(doc.remove({"missing"}), false);
  EXPECT_EQ(doc.text(),
            "keep = 2\n"
            "\n"
            "# about codex\n"
            "[other]\n"
            "inline = { a = 1 }\n"
            "one = {}\n");
}

TEST(TomlEditor, ReplacingATableWithAValue) {
  TomlEditor doc = edit("[env]\nA = \"1\"\n[b]\nx = 1\n");
  ASSERT_TRUE(doc.set({"env"}, base::make_toml_string("none")));
  // The new root key goes above the first header, or it would land in [b].
  EXPECT_EQ(doc.text(), "env = \"none\"\n\n[b]\nx = 1\n");
  EXPECT_EQ(doc.find({"env"})->kind, base::TomlKind::string);
}

TEST(TomlEditor, RefusesPathsThroughNonTables) {
  TomlEditor doc = edit("harness = 3\n[[hooks]]\ncommand = \"x\"\n");
  // The error gives the whole path and then the part that blocks it, here the first one, which
  // holds an integer.
  auto set = doc.set({"harness", "codex", "model"}, base::make_toml_string("m"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "cannot set `harness.codex.model`: `harness` is an integer, not a table");
  // An array of tables is not entered even when it has a single element.
  auto through_array = doc.set({"hooks", "command"}, base::make_toml_string("m"));
  ASSERT_FALSE(through_array);
  EXPECT_EQ(through_array.error(),
            "cannot set `hooks.command`: `hooks` is an array of tables, not a table");
  // A refused `set` must leave the document as it was.
  EXPECT_EQ(doc.text(), "harness = 3\n[[hooks]]\ncommand = \"x\"\n");
}

TEST(TomlEditor, ParseErrorIsTheReaderError) {
  auto doc = TomlEditor::parse("a = 1\na = 2\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "duplicate key `a`");
}

}  // namespace
