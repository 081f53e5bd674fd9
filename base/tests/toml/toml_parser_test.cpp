/*
 * Checks the TOML reader on the values it builds, the errors it reports and its behaviour on
 * hostile or broken input. Accepted texts are examined through the document tree, for kind, source
 * span, key path and the way each table was defined, and through its JSON form. Refused texts are
 * examined by message, line and column and by the rendered excerpt. The last tests set a nesting
 * limit and feed in cut and random texts, where the reader has to return a document or an error.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "base/json/json.hpp"
#include "base/toml/toml_json.hpp"
#include "base/toml/toml_parser.hpp"

namespace {

using base::TomlKeyPath;
using base::TomlKind;

// On a refusal this records the rendered error and returns an empty document, so the test goes on
// instead of reading a result that is not there.
base::TomlDocument parse_ok(std::string_view text) {
  auto doc = base::parse_toml(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : base::render_toml_error(doc.error(), text));
  return doc ? std::move(*doc) : base::TomlDocument{};
}

TEST(TomlParser, IntegersCoverSignedAndUnsigned64BitRanges) {
  auto doc = parse_ok(
      "max = 18446744073709551615\nmin = -9223372036854775808\nhex = 0xFFFF_FFFF_FFFF_FFFF\n"
      "zero = -0\n");
  // An integer answers for each 64-bit type separately, and the answer is empty when the value
  // does not fit. 2^64 - 1 exists only as unsigned and -2^63 only as signed, while `-0` fits
  // unsigned as plain 0.
  const auto* max = doc.root.find("max")->as_integer();
  EXPECT_EQ(max->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(max->as_i64());
  EXPECT_EQ(doc.root.find("min")->as_integer()->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(doc.root.find("min")->as_integer()->as_u64());
  EXPECT_EQ(doc.root.find("hex")->as_integer()->as_u64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(doc.root.find("zero")->as_integer()->as_u64(), 0u);
  // The dump shows that the values stay integers on the way to JSON; as doubles the largest would
  // lose its last digits.
  EXPECT_EQ(
      base::toml_to_json(doc.root).dump(),
      R"({"max":18446744073709551615,"min":-9223372036854775808,"hex":18446744073709551615,"zero":0})");
}

TEST(TomlParser, RefusalsCarryTheirMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line, column;
  };
  // Lines and columns count from 1. A bad value or an unclosed string, array or inline table is
  // reported where it starts, a bad escape at its backslash (`s = "ab\q"` gives column 8), and a
  // missing token where it was expected, which for `key` is column 4, one past the end.
  const Case cases[] = {
      {"a = 18446744073709551616\n", "integer `18446744073709551616` is out of the 64-bit range", 1,
       5},
      {"a = -9223372036854775809\n", "integer `-9223372036854775809` is out of the 64-bit range", 1,
       5},
      {"x = 1\nf = 1e400\n", "floating-point number overflowed", 2, 5},
      {"f = [1.0, -1e999]", "floating-point number overflowed", 1, 11},
      {"a = 1\na = 2\n", "duplicate key `a`", 2, 1},
      {"[t]\nx = 1\n[t]\n", "duplicate table `[t]`", 3, 1},
      {"a.b = 1\n[a]\n", "table `a` is already defined by dotted keys", 2, 1},
      {"[a.b]\n[a]\nb.c = 1\n",
       "table `a.b` is defined by a header and cannot be extended with dotted keys", 3, 1},
      {"t = {x = 1}\n[t]\n", "`t` is already defined as an inline table", 2, 1},
      {"t = {x = 1}\nt.y = 2\n", "inline table `t` cannot be extended", 2, 1},
      {"a = []\n[[a]]\n", "array `a` is not an array of tables and cannot be extended", 2, 1},
      {"s = \"ab\\q\"\n", "invalid escape sequence `\\q`", 1, 8},
      {"s = \"open\n", "a single-line string cannot hold a newline", 1, 10},
      {"k = bare\n", "invalid value `bare` (strings must be quoted)", 1, 5},
      {"d = 2023-02-29\n", "invalid date-time `2023-02-29`", 1, 5},
      {"\xc3\xa9 = 1\n", "expected a key, found a non-ASCII character", 1, 1},
      {"a = 1 b = 2\n", "expected a newline after a value, found `b`", 1, 7},
      {"x = \"\xff\"\n", "invalid UTF-8", 1, 6},
      // Unterminated and truncated texts.
      {"s = \"open", "unterminated string", 1, 5},
      {"s = 'open", "unterminated string", 1, 5},
      {"s = \"\"\"open\nstill", "unterminated multi-line string", 1, 5},
      {"s = '''open\nstill", "unterminated multi-line string", 1, 5},
      {"a = [1,\n2", "unterminated array", 1, 5},
      {"t = {x = 1", "unterminated inline table", 1, 5},
      {"[table", "expected `]` to close the table header", 1, 7},
      {"[[aot]", "expected `]]` to close the array-of-tables header", 1, 7},
      {"key", "expected `=` after a key", 1, 4},
      {"key =", "expected a value", 1, 6},
      {"s = \"\\u12\"", "invalid escape sequence: expected 4 hexadecimal digits", 1, 6},
  };
  for (const Case& c : cases) {
    auto doc = base::parse_toml(c.text);
    // Stops here if the text was accepted, since the error may be read only when there is no
    // document.
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_EQ(doc.error().column, c.column) << c.text;
  }
}

TEST(TomlParser, RenderedErrorShowsTheSourceLineAndCaret) {
  std::string text = "[server]\nname = \"a\"\n\tname = \"b\"\n";
  auto doc = base::parse_toml(text);
  ASSERT_FALSE(doc);
  // The tab of the source line is repeated in front of the caret, so the two line up at whatever
  // tab width. The message names the key by its full path.
  EXPECT_EQ(base::render_toml_error(doc.error(), text),
            "line 3, column 2: duplicate key `server.name` (at `server.name`)\n"
            "  3 | \tname = \"b\"\n"
            "    | \t^");
  // Columns count characters, not bytes.
  std::string wide = "k = \"\xc3\xa9\xc3\xa9\" x\n";
  // The `x` is the tenth character but the twelfth byte, as each é takes two bytes.
  auto bad = base::parse_toml(wide);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().column, 10u);

  // Of a long line, the 120 characters around the caret are shown, cut with "…"; the message and
  // the line and column are the whole line's.
  const std::string head = "k = [" + std::string(200, ' ');
  std::string long_line = head + "1, 2, x" + std::string(300, ' ') + "]\n";
  auto cut = base::parse_toml(long_line);
  ASSERT_FALSE(cut);
  // `head` has 5 + 200 = 205 characters and the `x` is the seventh after it, so the column is 212.
  EXPECT_EQ(cut.error().column, head.size() + 7);
  const std::string rendered = base::render_toml_error(cut.error(), long_line);
  // 54 + 7 + 59 = 120 characters, with 60 of them in front of the `x`. The caret line below has
  // one space more than that, to make up for the leading ellipsis.
  const std::string window = std::string(54, ' ') + "1, 2, x" + std::string(59, ' ');
  EXPECT_EQ(rendered.substr(rendered.find('\n')),
            "\n  1 | \u2026" + window + "\u2026\n    |  " + std::string(60, ' ') + "^");
  // A caret near either end shows that end.
  EXPECT_EQ(base::toml_error_excerpt(base::toml_error_at(long_line, 0, "m"), long_line),
            "\n  1 | " + long_line.substr(0, 120) + "\u2026\n    | ^");
}

TEST(TomlParser, ValuesKeepKindSpanPathAndTableOrigin) {
  std::string text =
      "top = 1\n"
      "[server.http]\n"
      "port = 8080\n"
      "\"quoted key\".inner = 'x'\n"
      "[[jobs]]\n"
      "when = 07:32\n"
      "[[jobs]]\n"
      "when = 1979-05-27T07:32:00.5-07:00\n"
      "opts = { a.b = true, list = [1, \"two\", 3.5], }\n";
  auto doc = parse_ok(text);
  const auto* port = doc.root.find_path({"server", "http", "port"});
  ASSERT_TRUE(port);
  EXPECT_EQ(port->kind, TomlKind::integer);
  // The span is a half-open byte range into the source, so its length is end minus begin.
  EXPECT_EQ(text.substr(port->span.begin, port->span.end - port->span.begin), "8080");
  EXPECT_EQ(port->path, (TomlKeyPath{"server", "http", "port"}));

  const auto* server = doc.root.find("server");
  EXPECT_EQ(server->kind, TomlKind::table);
  // `server` is never written on its own and exists only as the parent of `[server.http]`, hence
  // implicit. The tests below tell it from a table with its own header and from one made by a
  // dotted key.
  EXPECT_EQ(server->as_table()->origin, base::TomlTableOrigin::implicit);
  EXPECT_EQ(server->find("http")->as_table()->origin, base::TomlTableOrigin::header);
  const auto* quoted = server->find("http")->find("quoted key");
  EXPECT_EQ(quoted->as_table()->origin, base::TomlTableOrigin::dotted);
  // Entries keep the order of the text, so the quoted key comes second, after `port`. Lookup uses
  // the key without its quotes, while `key_text` keeps it as written.
  EXPECT_EQ(server->find("http")->as_table()->entries[1].key_text, "\"quoted key\"");

  const auto* jobs = doc.root.find("jobs");
  ASSERT_EQ(jobs->kind, TomlKind::array_of_tables);
  const auto& items = *jobs->as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("when")->kind, TomlKind::local_time);
  const auto* when = items[1].find("when");
  EXPECT_EQ(when->kind, TomlKind::offset_datetime);
  // -07:00 is -7 * 60 = -420 minutes, and the fraction `.5` is stored as 500000000 nanoseconds.
  EXPECT_EQ(when->as_datetime()->offset_minutes, -420);
  EXPECT_EQ(when->as_datetime()->time->nanosecond, 500000000u);
  const auto* opts = items[1].find("opts");
  EXPECT_EQ(opts->kind, TomlKind::inline_table);
  // Paths carry no array index: this table sits in the second `[[jobs]]` element, yet its path is
  // just `jobs.opts`.
  EXPECT_EQ(opts->path, (TomlKeyPath{"jobs", "opts"}));
  EXPECT_EQ(opts->find_path({"a", "b"})->path, (TomlKeyPath{"jobs", "opts", "a", "b"}));
  EXPECT_EQ(base::toml_to_json(*opts).dump(), R"({"a":{"b":true},"list":[1,"two",3.5]})");
  // A date-time turns into a JSON string with its fraction as short as it was written, while a
  // time without seconds gains `:00`.
  EXPECT_EQ(base::toml_to_json(*when).dump(), R"("1979-05-27T07:32:00.5-07:00")");
  EXPECT_EQ(base::toml_to_json(*items[0].find("when")).dump(), R"("07:32:00")");
}

TEST(TomlParser, Toml11Syntax) {
  // Forms that TOML 1.1 added: newlines, a comment and a trailing comma inside an inline table,
  // the `\e` and `\x` escapes, and a time without seconds, which reads as second 0.
  auto doc = parse_ok(
      "t = {\n  a = 1, # one\n  b = \"\\e\\x41\",\n}\n"
      "ldt = 1979-05-27 07:32\n");
  EXPECT_EQ(*doc.root.find_path({"t", "b"})->as_string(),
            "\x1b"
            "A");
  EXPECT_EQ(doc.root.find("ldt")->kind, TomlKind::local_datetime);
  EXPECT_EQ(doc.root.find("ldt")->as_datetime()->time->second, 0);
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(TomlParser, DeepNestingIsRefusedNotOverflowed) {
  // Each of these is a few hundred kilobytes at most; built as written they would be towers of
  // tables too deep for the walks over the document.
  const std::pair<std::string, std::string> cases[] = {
      {"a = " + std::string(100000, '['), "values are nested too deeply"},
      {"a = " + repeated("{b=", 100000), "values are nested too deeply"},
      {"a" + repeated(".a", 100000) + " = 1\n", "keys are nested too deeply"},
      {"[a" + repeated(".a", 100000) + "]\n", "keys are nested too deeply"},
      {"[[a" + repeated(".a", 100000) + "]]\n", "keys are nested too deeply"},
      {"x = {a" + repeated(".a", 100000) + " = 1}\n", "keys are nested too deeply"},
      {"x = " + repeated("{a.a.a.a.a.a.a.a=", 1000), "keys are nested too deeply"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = base::parse_toml(text);
    // Only the first 40 characters go into a failure message, as the texts run to hundreds of
    // kilobytes.
    ASSERT_FALSE(doc) << text.substr(0, 40);
    EXPECT_EQ(doc.error().message, message) << text.substr(0, 40);
  }
  // Within the limit a section and the dotted keys under it still read.
  auto section =
      base::parse_toml("[a" + repeated(".a", 63) + "]\nb" + repeated(".b", 63) + " = 1\n");
  // The header and the key have 64 parts each, 1 + 63, so together they reach 128 levels and must
  // still be accepted.
  EXPECT_TRUE(section.has_value()) << (section ? "" : section.error().message);
}

TEST(TomlParser, EveryPrefixOfADocumentReadsOrIsRefused) {
  // Cut anywhere, a document either still reads or is refused with a message; none crashes.
  const std::string document =
      "# c\n[server]\nname = \"x\\u00e9\" # n\nports = [ 1, 2.5, -inf ]\n"
      "[[hooks]]\nrun = { cmd = 'a', at = 1979-05-27T07:32:00Z }\ndoc = \"\"\"\nline\\\n  "
      "more\"\"\"\n";
  // The whole text has to be valid first, so that a refusal below comes from the cut alone.
  ASSERT_TRUE(base::parse_toml(document).has_value());
  for (std::size_t length = 0; length < document.size(); ++length) {
    // The prefix is a temporary that is gone when the message is read, so the error has to own its
    // text.
    auto doc = base::parse_toml(document.substr(0, length));
    if (!doc) {
      EXPECT_FALSE(doc.error().message.empty()) << document.substr(0, length);
    }
  }
}

TEST(TomlParser, SurvivesRandomBytesFromItsOwnAlphabet) {
  // Mostly characters that mean something in TOML, so that random texts get further into the
  // reader than uniform bytes would. The bytes at the end add control characters and pieces of
  // UTF-8 that are often ill-formed once shuffled.
  const std::string alphabet =
      "[]{}=.,\"'#\\ \t\n\r0123456789-+:eEtrufalsinTZxuU_ab\x01\x7f\xC3\xA9\xff\xED\xA0";
  // The fixed seed makes a failure repeatable: the standard fixes the output of mt19937, and plain
  // remainders are used where the library's distributions may differ between platforms.
  std::mt19937 random(11);
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 31, so the empty text is tried too.
    std::string text(random() % 32, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    auto doc = base::parse_toml(text);
    if (doc) {
      base::toml_to_json(doc->root);  // the walk over whatever was read must hold too
    } else {
      EXPECT_FALSE(doc.error().message.empty()) << text;
      EXPECT_GE(doc.error().line, 1u) << text;
    }
  }
}

}  // namespace
