/*
 * Checks how the `--event-filter` argument becomes a filter, from inline JSON or from a file named
 * by path, and the exact text of each refusal. An argument that starts with a brace after blanks
 * is parsed in place; other text is opened as a path. Both routes end in the same check of the
 * matchers, so a filter can fail while being parsed, with a line and column, or afterwards, with
 * the list and index of the faulty matcher. The file tests write their inputs to a temporary
 * directory owned by the fixture.
 */
#include "app/event/event_filter_arg.hpp"
#include "base/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tessaloom {
namespace {

constexpr const char* kNoField =
    "a matcher naming no field matches every event — name at least one of `source`, `kind`, "
    "`phase`, `run_id`, `node`, `step`, `member`, `persona`";

// Spelled out in full rather than built from the enum, so a kind that is added, renamed or moved
// in the message has to be changed here too.
constexpr const char* kKinds =
    "the kinds are `graph-started`, `member-started`, `pre-turn-context`, `turn-started`, "
    "`turn-activity`, `turn-message`, `turn-completed`, `judge-decided`, `turn-interrupted`, "
    "`member-heartbeat`, `fallback-advanced`, `bridlewick-session`, `member-died`, `cron-fired`, "
    "`cron-reset`, `member-settled`, `graph-settled`";

// Turns either outcome into a string, so that one equality check covers both. An argument accepted
// by mistake shows up as `<accepted>` in the failure text, and `error()` is not called on a
// success.
std::string error_of(const AppResult<std::optional<Filter>>& result) {
  if (result) return "<accepted>";
  return fmt_app_error(result.error());
}

class FilterFileTest : public ::testing::Test {
 protected:
  // Returns the full path as a string because it serves twice: as the argument under test and as
  // the text that the error messages quote. A name used twice within one test would refer to the
  // same file.
  std::string file(const std::string& name, const std::string& contents) {
    const auto path = dir_.path() / name;
    base::testing::write_file_text(path, contents);
    return path.string();
  }

  base::testing::TempDir dir_;
};

TEST(EventFilterArg, AbsentAndInlineFilters) {
  // The result has two layers. No argument is a success holding no filter, while `{}` is a success
  // holding a filter without matchers, which is why the checks below test both `empty` and
  // `*empty`.
  EXPECT_EQ(parse_event_filter_arg(std::nullopt).value(), std::nullopt);

  auto empty = parse_event_filter_arg(std::string("{}"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // Leading blanks and newlines do not turn the argument into a path. Within a matcher a null
  // `kind` reads as unset, and a repeated `member` is accepted.
  auto filter =
      parse_event_filter_arg(std::string(" \n\t{\"include\":[{\"member\":\"a\",\"member\":\"b\","
                                         "\"kind\":null,\"source\":\"loomweave\"}],"
                                         "\"exclude\":[{\"kind\":\"turn-activity\"}]}\n"));
  ASSERT_TRUE(filter && *filter) << error_of(filter);
  ASSERT_EQ((*filter)->include.size(), 1u);
  EXPECT_EQ((*filter)->include[0].fields.member, "b");  // the last value of a repeated key
  EXPECT_EQ((*filter)->include[0].kind, std::nullopt);
  EXPECT_EQ((*filter)->include[0].source, "loomweave");
  EXPECT_EQ((*filter)->exclude[0].kind, "turn-activity");
}

TEST(EventFilterArg, InlineRefusals) {
  // One argument and its whole error text. Comparing all of it pins the column too: for
  // `{"filter":[]}` the unknown key is reported at column 9, its closing quote.
  struct Case {
    std::string arg;
    std::string error;
  };
  // The cases with "is not a filter" fail in parsing; those that name `include[0]` or `exclude[0]`
  // parse well and fail the matcher check. A repeated `include` is refused here although a
  // repeated field inside a matcher is not. The no-break space before `{}` still lets the argument
  // count as inline, but JSON does not accept it as whitespace, hence an error at column 1 and not
  // one about a file.
  const Case cases[] = {
      {R"({"filter":[]})",
       "invalid config: --event-filter is not a filter: unknown field `filter`, expected "
       "`include` or `exclude` at line 1 column 9"},
      {R"({"include":{"kind":"x"}})",
       "invalid config: --event-filter is not a filter: invalid type: map, expected a sequence "
       "at line 1 column 23"},
      {R"({"include":null})",
       "invalid config: --event-filter is not a filter: invalid type: null, expected a sequence "
       "at line 1 column 15"},
      {R"({"include":[null]})",
       "invalid config: --event-filter is not a filter: invalid type: null, expected a map at "
       "line 1 column 16"},
      {R"({"include":[{"kind":5}]})",
       "invalid config: --event-filter is not a filter: kind: invalid type: integer `5`, "
       "expected a string at line 1 column 22"},
      {R"({"include":[{"round":"1"}]})",
       "invalid config: --event-filter is not a filter: unknown field `round`, expected one of "
       "`source`, `kind`, `phase`, `run_id`, `node`, `step`, `member`, `persona` at line 1 "
       "column 25"},
      {R"({"include":[{"member":true}]})",
       "invalid config: --event-filter is not a filter: invalid type: boolean `true`, expected "
       "a string at line 1 column 27"},
      {R"({"include":[],"include":[]})",
       "invalid config: --event-filter is not a filter: duplicate field `include` at line 1 "
       "column 23"},
      {R"({} {})",
       "invalid config: --event-filter is not a filter: trailing characters at line 1 column 4"},
      {R"({"include":[]} word)",
       "invalid config: --event-filter is not a filter: trailing characters at line 1 column 16"},
      {"\xC2\xA0{}",
       "invalid config: --event-filter is not a filter: expected value at line 1 column 1"},
      {R"({"include":[{"kind":" "}]})",
       "invalid config: `--event-filter`: include[0] {\"kind\":\" \"}: `kind` is empty, and "
       "nothing on the stream carries an empty kind — omit the field to leave it unasked"},
      {R"({"exclude":[{}]})",
       std::string("invalid config: `--event-filter`: exclude[0] {}: ") + kNoField},
      {R"({"include":[{"kind":"no-such-kind"}]})",
       std::string("invalid config: `--event-filter`: include[0] {\"kind\":\"no-such-kind\"}: "
                   "no event kind matches `kind` \"no-such-kind\", so this matcher matches no "
                   "event — ") +
           kKinds},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_event_filter_arg(c.arg)), c.error) << c.arg;
}

TEST_F(FilterFileTest, PathsAndTheirRefusals) {
  // An empty argument is a path, not an absent filter, so the message has nothing between the
  // option name and the colon.
  EXPECT_EQ(error_of(parse_event_filter_arg(std::string(""))),
            "invalid config: cannot read --event-filter : No such file or directory (os error 2)");
  // A bracket does not mark inline JSON; the argument is looked up as a file called `[1]`, which
  // must not exist in the working directory.
  EXPECT_EQ(
      error_of(parse_event_filter_arg(std::string("[1]"))),
      "invalid config: cannot read --event-filter [1]: No such file or directory (os error 2)");
  const std::string not_utf8 = file("bad.yaml", "include: \xFF\n");
  EXPECT_EQ(error_of(parse_event_filter_arg(not_utf8)),
            "invalid config: cannot read --event-filter " + not_utf8 +
                ": stream did not contain valid UTF-8");

  const std::string yaml =
      "include:\n  - member: a\n    kind: turn-*\nexclude:\n  - kind: member-heartbeat\n";
  // The same filter in three forms: plain YAML, YAML behind a UTF-8 byte order mark, and JSON in a
  // file. Comparing the parsed filters shows that the mark is skipped and that the formats agree.
  auto from_yaml = parse_event_filter_arg(file("f.yaml", yaml));
  auto from_bom = parse_event_filter_arg(file("bom.yaml", "\xEF\xBB\xBF" + yaml));
  auto from_json = parse_event_filter_arg(file(
      "f.json",
      R"({"include":[{"member":"a","kind":"turn-*"}],"exclude":[{"kind":"member-heartbeat"}]})"));
  ASSERT_TRUE(from_yaml && from_bom && from_json) << error_of(from_yaml) << error_of(from_json);
  // The first star unwraps the result and the second the optional filter inside it.
  EXPECT_EQ(**from_yaml, **from_json);
  EXPECT_EQ(**from_bom, **from_json);

  // Softened nulls: a null document, a list without value.
  EXPECT_TRUE((*parse_event_filter_arg(file("tilde.yaml", "~\n")))->empty());
  EXPECT_TRUE((*parse_event_filter_arg(file("nolist.yaml", "include:\n")))->empty());
  // A list item without a value becomes a matcher with no fields and is then refused for naming
  // none. Inline, `[null]` already fails in parsing as a wrong type.
  EXPECT_EQ(error_of(parse_event_filter_arg(file("dash.yaml", "include:\n  -\n"))),
            std::string("invalid config: `--event-filter`: include[0] {}: ") + kNoField);

  // A member named yes needs no quotes; 42 and true do.
  auto yes = parse_event_filter_arg(file("yes.yaml", "include:\n  - member: yes\n"));
  ASSERT_TRUE(yes) << error_of(yes);
  EXPECT_EQ((*yes)->include[0].fields.member, "yes");
  EXPECT_TRUE(parse_event_filter_arg(file("q.yaml", "include:\n  - member: \"42\"\n")));

  struct Case {
    std::string name;
    std::string contents;
    std::string message;  // after "{path} is not a filter: "
  };
  // An empty message leaves the rest of the text open, so for `two.yaml` and `comments.yaml` just
  // the prefix and a position are required. A file holding nothing but comments is refused, unlike
  // the `~` document above. Unquoted `TRUE` is a boolean and is reported as `true`, while a quoted
  // `"null"` stays a string and is not softened.
  const Case cases[] = {
      {"num.yaml", "include:\n  - member: 42\n", "invalid type: integer `42`, expected a string"},
      {"bool.yaml", "include:\n  - member: TRUE\n",
       "invalid type: boolean `true`, expected a string"},
      {"twice.yaml", "include: []\ninclude: []\n", "duplicate field `include`"},
      {"two.yaml", "include: []\n---\nexclude: []\n", ""},
      {"comments.yaml", "# nothing\n\n", ""},
      {"unknown.yaml", "filter: []\n", "unknown field `filter`, expected `include` or `exclude`"},
      {"single.yaml", "include:\n  kind: x\n", "invalid type: map, expected a sequence"},
      {"quoted.yaml", "include: \"null\"\n", "invalid type: string \"null\", expected a sequence"},
  };
  for (const auto& c : cases) {
    const std::string path = file(c.name, c.contents);
    const std::string error = error_of(parse_event_filter_arg(path));
    EXPECT_TRUE(error.starts_with("invalid config: " + path + " is not a filter: " + c.message))
        << error;
    // The position is checked for presence, not for its numbers.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }

  auto repeated =
      parse_event_filter_arg(file("rep.yaml", "include:\n  - member: a\n    member: b\n"));
  ASSERT_TRUE(repeated) << error_of(repeated);
  EXPECT_EQ((*repeated)->include[0].fields.member, "b");

  // Once the file has parsed, an objection names the option and not the path, just as for an
  // inline filter.
  EXPECT_EQ(error_of(parse_event_filter_arg(file("blank.yaml", "include:\n  - kind: \" \"\n"))),
            "invalid config: `--event-filter`: include[0] {\"kind\":\" \"}: `kind` is empty, and "
            "nothing on the stream carries an empty kind — omit the field to leave it unasked");
  // Indexes count from zero and `turn-*` is fine, so the fault lies in `exclude[1]`.
  EXPECT_EQ(error_of(parse_event_filter_arg(
                file("unfit.yaml", "exclude:\n  - kind: turn-*\n  - kind: tool-*\n"))),
            std::string("invalid config: `--event-filter`: exclude[1] {\"kind\":\"tool-*\"}: no "
                        "event kind matches `kind` \"tool-*\", so this matcher matches no event "
                        "— ") +
                kKinds);
}

}  // namespace
}  // namespace tessaloom
