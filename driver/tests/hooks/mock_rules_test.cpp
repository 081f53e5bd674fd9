// The mock-rules document: what loads, and the one message each broken rule gets.
#include "driver/domain/adapters/hooks/mock_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace bridlewick {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty rule list is valid. The other inputs check that both spellings of the document load and
// that omitted members get their defaults.
TEST(MockRules, LoadsTheObjectAndSequenceFormsWithDefaults) {
  auto empty = load_mock_rules(R"({"rules": []})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->rules.empty());

  // In the sequence form, members are given by position. The outer array is the document, the next
  // is its rule list, and the innermost is one rule with the match first and the action second.
  auto positional = load_mock_rules(R"([[[{"tool": "Bash"}, {"stub": {"output": "ok"}}]]])");
  ASSERT_TRUE(positional.has_value()) << positional.error();
  ASSERT_EQ(positional->rules.size(), 1u);
  const auto& stub = std::get<mock_action::Stub>(positional->rules[0].action);
  EXPECT_EQ(stub.output, "ok");
  EXPECT_EQ(stub.exit_code, 0);

  // An empty equals is accepted, unlike an empty contains or regex, because it matches just the
  // empty string. A null event_regex counts as not given, and a rewrite to an empty object is
  // allowed.
  auto rules = load_mock_rules(R"({"rules": [
    {"match": {"input": {"b": {"equals": ""}, "a": {"regex": "^x+$", "contains": "x"}}},
     "action": {"rewrite": {"input": {}}}},
    {"match": {"tool": "Read", "event_regex": null}, "action": {"deny": {"message": "no"}}}]})");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  ASSERT_EQ(rules->rules.size(), 2u);
  // The document lists b before a, so finding a first shows that the input matchers are held in
  // key order, which makes it predictable which one an error names.
  EXPECT_EQ(rules->rules[0].match.input.begin()->first, "a");
  EXPECT_EQ(mock_action_word(rules->rules[0].action), "rewrite");
  EXPECT_EQ(mock_action_word(rules->rules[1].action), "deny");
  EXPECT_FALSE(rules->rules[1].match.event_regex.has_value());
}

// Each row breaks one rule in a way that still parses, so the message has to come from validation
// and not from the JSON reader.
TEST(MockRules, ValidationNamesTheRuleAndTheMember) {
  const std::string ok = R"({"match": {"tool": "Bash"}, "action": {"deny": {"message": "m"}}})";
  struct Case {
    std::string rules;
    std::string message;
  };
  // The second row puts a valid rule in front of the broken one, which proves that the number in
  // the message is the zero-based position in the list. An empty input object counts as no matcher
  // at all, so it gets the same message as an empty match.
  const Case cases[] = {
      {R"({"match": {"tool": ""}, "action": {"deny": {"message": "m"}}})",
       "rule 0: empty `match.tool` is not allowed (it would match everything)"},
      {ok + R"(, {"match": {"event_contains": ""}, "action": {"deny": {"message": "m"}}})",
       "rule 1: empty `match.event_contains` is not allowed (it would match everything)"},
      {R"({"match": {}, "action": {"deny": {"message": "m"}}})",
       "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, or `input`"},
      {R"({"match": {"input": {}}, "action": {"deny": {"message": "m"}}})",
       "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, or `input`"},
      {R"({"match": {"input": {"b": {"contains": "x"}, "a": {"contains": ""}}},
           "action": {"deny": {"message": "m"}}})",
       "rule 0: empty `contains`/`regex` in `match.input.a` is not allowed (it would match "
       "everything)"},
      {R"({"match": {"input": {"a": {"regex": ""}}}, "action": {"deny": {"message": "m"}}})",
       "rule 0: empty `contains`/`regex` in `match.input.a` is not allowed (it would match "
       "everything)"},
      {R"({"match": {"input": {"path": {}}}, "action": {"deny": {"message": "m"}}})",
       "rule 0: `match.input.path` needs one of `equals`/`contains`/`regex`"},
      {R"({"match": {"tool": "x"}, "action": {"rewrite": {"input": "text"}}})",
       "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
  };
  for (const Case& c : cases) {
    // The row's text is spliced between the brackets of the array, which is why a row may hold
    // more than one rule separated by commas.
    auto loaded = load_mock_rules(R"({"rules": [)" + c.rules + "]}");
    ASSERT_FALSE(loaded.has_value()) << c.rules;
    EXPECT_EQ(loaded.error(), c.message);
  }
}

// Patterns are compiled while loading, so a bad one is reported with its rule and member before
// any run starts.
TEST(MockRules, RegexesAreCheckedInTheRulesDialect) {
  auto tool = load_mock_rules(
      R"({"rules": [{"match": {"tool_regex": "(unclosed"}, "action": {"deny": {"message": "m"}}}]})");
  ASSERT_FALSE(tool.has_value());
  EXPECT_THAT(tool.error(), StartsWith("rule 0: invalid `match.tool_regex` regex: "));
  // The regex engine's own reason is passed on after the prefix.
  EXPECT_THAT(tool.error(), HasSubstr("missing )"));

  auto input = load_mock_rules(
      R"({"rules": [{"match": {"input": {"cmd": {"regex": "a**"}}}, "action": {"deny": {"message": "m"}}}]})");
  // The member path includes the input key, cmd, so the user can tell which of several input
  // patterns is wrong.
  ASSERT_FALSE(input.has_value());
  EXPECT_THAT(input.error(), StartsWith("rule 0: invalid `match.input.cmd.regex` regex: "));

  // Backreferences are not part of the dialect, so a rule using one is refused up front.
  auto backref = load_mock_rules(
      R"({"rules": [{"match": {"event_regex": "(a)\\1"}, "action": {"deny": {"message": "m"}}}]})");
  // The doubled backslash is JSON escaping, so the engine sees a group followed by \1.
  ASSERT_FALSE(backref.has_value());
  EXPECT_THAT(backref.error(), StartsWith("rule 0: invalid `match.event_regex` regex: "));
}

// Each text is refused outright, with nothing ignored or coerced: unknown members, a missing
// message, two actions in one rule, an unknown action, a repeated key and trailing text. The exit
// code 2147483648 is one more than a signed 32-bit integer can hold, and 1.5 is not an integer.
TEST(MockRules, TheReaderRefusesWhatTheRecordsDoNotAllow) {
  const char* cases[] = {
      R"({"rules": [], "extra": 1})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"deny": {"message": "m"}}, "why": 1}]})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"deny": {}}}]})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"stub": {"output": "o", "exit_code": 2147483648}}}]})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"stub": {"output": "o", "exit_code": 1.5}}}]})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"deny": {"message": "m"}, "stub": {"output": ""}}}]})",
      R"({"rules": [{"match": {"tool": "x"}, "action": {"allow": {}}}]})",
      R"({"rules": [{"match": {"tool": "x", "tool": "y"}, "action": {"deny": {"message": "m"}}}]})",
      R"({"rules": []} trailing)",
      R"({})",
  };
  for (const char* text : cases) EXPECT_FALSE(load_mock_rules(text).has_value()) << text;

  auto extra = load_mock_rules(R"({"rules": [], "extra": 1})");
  EXPECT_THAT(extra.error(), HasSubstr("`extra`"));
  // The stray comma is on the second line, so this checks that line counting works, and it leaves
  // the column open.
  auto syntax = load_mock_rules("{\n  \"rules\": [,]}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_THAT(syntax.error(), HasSubstr(" at line 2 column "));
}

// Fixes the whole text of each error, including its position, since users find the mistake by it.
TEST(MockRules, TypingErrorsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"rules": [], "extra": 1})",
       "unknown field `extra`, expected `rules` at line 1 column 21"},
      {"{\n  \"rules\": [\n    {\"match\": {\"tool\": 5}, \"action\": {\"deny\": {\"message\": "
       "\"m\"}}}\n  ]\n}",
       "invalid type: integer `5`, expected a string at line 3 column 24"},
      {"{}", "missing field `rules` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto loaded = load_mock_rules(c.text);
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace bridlewick
