/*
 * Checks the two ways into a Config and the texts of their errors. deserialize_judge_config works
 * on a JSON value that is already parsed and returns a plain error string without a position.
 * parse_judge_config reads YAML text and reports line and column. They differ in what they take:
 * the YAML side accepts an empty provider or evals and a bare number as text, which the JSON side
 * refuses. deserialize_text_list is checked separately for lists of strings.
 */
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "judge/config/judge_config.hpp"

namespace vantorel {
namespace {

base::Json json(std::string_view text) {
  return base::Json::parse(text);
}

// The error of this path is the text itself. If the document is read after all, the empty result
// adds a failed comparison to the failure already recorded.
std::string value_error(std::string_view text) {
  auto config = deserialize_judge_config(json(text));
  EXPECT_FALSE(config) << text;
  return config ? std::string() : config.error();
}

// The expected texts start at `could not parse config:`, as configuration_text gives them.
std::string yaml_error(std::string_view text) {
  auto config = parse_judge_config(text);
  EXPECT_FALSE(config) << text;
  return config ? std::string() : config.error().configuration_text();
}

TEST(DeserializeJudgeConfig, ReadsEveryRecord) {
  // Several forms meet in one document: a variant as a one-key map holding null, evals as arrays
  // whose places are criterion, kind and scale, and records given as objects.
  auto config = deserialize_judge_config(json(R"({
    "provider": {"kind": "split", "skill": {"kind": {"command": null}, "command": []},
                 "judges": [{"label": "a"}, {}]},
    "system_prompt": "be kind",
    "user": {"persona": "p", "max_turns": 8, "settle_on_noop": false, "artifacts": ["x"]},
    "evals": [["does it work", "numeric", [1, 10]], ["just this"]],
    "assessment": "say why"})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->provider.kind, ProviderKind::split);
  ASSERT_TRUE(config->provider.skill);
  // `skill` takes two dereferences, and the ASSERT above covers only the outer one.
  EXPECT_EQ((*config->provider.skill)->kind, ProviderKind::command);
  EXPECT_EQ((*config->provider.skill)->command, std::vector<std::string>{});
  ASSERT_TRUE(config->provider.judges);
  EXPECT_EQ(config->provider.judges->size(), 2u);
  // The second judge is `{}`, so its kind is the default.
  EXPECT_EQ((*config->provider.judges)[1].kind, ProviderKind::bridlewick);
  EXPECT_EQ(config->user->max_turns, 8u);
  EXPECT_EQ(config->user->settle_on_noop, false);
  EXPECT_EQ(config->evals[0].kind, JudgeKind::numeric);
  EXPECT_EQ(config->evals[0].scale, (std::pair{1.0, 10.0}));
  // `["just this"]` gives only the criterion; the kind falls back to boolean and the scale stays
  // unset.
  EXPECT_EQ(config->evals[1].kind, JudgeKind::boolean);
  EXPECT_FALSE(config->evals[1].scale);

  // The call to at("user") picks out the null, so a bare null is what gets deserialized and not
  // the object around it.
  auto empty = deserialize_judge_config(json(R"({"user": null, "bin": null})").at("user"));
  EXPECT_FALSE(empty);  // null is not a Config
}

TEST(DeserializeJudgeConfig, TypingTexts) {
  struct Case {
    std::string_view doc;
    std::string_view expected;
  };
  // The whole text is compared for each document. A wrong kind of value gives `invalid type`,
  // while an integer outside the range gives `invalid value`: 4294967296 is 2^32, one more than
  // u32 can hold, but 2.5 is no integer at all. A scale that is too short and one that is too long
  // get different texts. In the nine-element array the first eight places fill the eight Config
  // fields, with nulls where they are allowed, so the reader gets as far as the extra 1.
  const Case cases[] = {
      {R"({"Provider": {}})",
       "unknown field `Provider`, expected one of `provider`, `skill`, `system_prompt`, `task`, "
       "`user`, `session`, `evals`, `assessment`"},
      {R"({"task": 42})", "invalid type: integer `42`, expected a string"},
      {R"({"provider": null})", "invalid type: null, expected struct ProviderConfig"},
      {R"({"evals": null})", "invalid type: null, expected a sequence"},
      {R"({"evals": [null]})", "invalid type: null, expected struct EvalConfig"},
      {R"({"evals": [{"kind": "boolean"}]})", "missing field `criterion`"},
      {R"({"evals": [[]]})", "invalid length 0, expected struct EvalConfig with 3 elements"},
      {R"({"evals": [{"criterion": "c", "label": "x"}]})",
       "unknown field `label`, expected one of `criterion`, `kind`, `scale`"},
      {R"({"evals": [{"criterion": "c", "kind": "Numeric"}]})",
       "unknown variant `Numeric`, expected `boolean` or `numeric`"},
      {R"({"evals": [{"criterion": "c", "kind": {"numeric": 1}}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"evals": [{"criterion": "c", "kind": {"boolean": null, "numeric": null}}]})",
       "invalid value: map, expected map with a single key"},
      {R"({"evals": [{"criterion": "c", "scale": [5]}]})",
       "invalid length 1, expected an array of length 2"},
      {R"({"evals": [{"criterion": "c", "scale": [1, 2, 3]}]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"evals": [{"criterion": "c", "scale": ["a", 2]}]})",
       "invalid type: string \"a\", expected f64"},
      {R"({"user": {"max_turns": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"user": {"max_turns": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"user": {"max_turns": 2.5}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"user": {"max_turns": "12"}})", "invalid type: string \"12\", expected u32"},
      {R"({"user": {"persona": null}})", "invalid type: null, expected a string"},
      {R"({"user": {"artifacts": null}})", "invalid type: null, expected a sequence"},
      {R"({"user": {"done_when_replaces_base": true}})",
       "unknown field `done_when_replaces_base`, expected one of `persona`, `done_when`, "
       "`max_turns`, `settle_on_noop`, `artifacts`"},
      {R"({"user": 3})", "invalid type: integer `3`, expected struct UserConfig"},
      {R"({"provider": {"kind": null}})", "invalid type: null, expected string or map"},
      {R"({"provider": {"command": "ls"}})", "invalid type: string \"ls\", expected a sequence"},
      {R"({"provider": {"events": "yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"provider": {"config": 1}})", "invalid type: integer `1`, expected path string"},
      {R"({"provider": {"judges": [{}, {}, {"nope": 1}]}})",
       "unknown field `nope`, expected one of `kind`, `bin`, `judge_config`, `instructions`, "
       "`events`, `allow_writable_judges`, `stream`, `control`, `mock_harness`, `command`, "
       "`config`, `diff_base`, `args`, `skill`, `judge`, `judges`, `label`"},
      {R"({"provider": {"kind": "Command"}})",
       "unknown variant `Command`, expected one of `bridlewick`, `command`, `split`, `llmlint`"},
      {R"([{}, null, null, null, null, null, [], null, 1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
  };
  // A failed case prints its document, and the loop carries on with the next.
  for (const auto& c : cases) EXPECT_EQ(value_error(c.doc), c.expected) << c.doc;
}

TEST(DeserializeTextList, Texts) {
  EXPECT_EQ(deserialize_text_list(json(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(deserialize_text_list(json("[]")), std::vector<std::string>{});
  // Null is not taken as an empty list, and in the next check 1.5 is not turned into text.
  EXPECT_EQ(deserialize_text_list(json("null")).error(), "invalid type: null, expected a sequence");
  EXPECT_EQ(deserialize_text_list(json(R"(["a", 1.5])")).error(),
            "invalid type: floating point `1.5`, expected a string");
  EXPECT_EQ(deserialize_text_list(json(R"({"a":1})")).error(),
            "invalid type: map, expected a sequence");
}

TEST(ParseJudgeConfig, YamlPath) {
  // `~` is YAML's null, so a document without content gives a default Config, whereas
  // deserialize_judge_config refuses a JSON null.
  auto empty = parse_judge_config("~\n");
  ASSERT_TRUE(empty) << fmt_engine_error(empty.error());
  EXPECT_EQ(*empty, Config{});

  // Keys with nothing after them are null in YAML; provider and evals then keep their defaults,
  // though a JSON null is an error for both. The plain 42 becomes the string "42", and TRUE in
  // capitals is a boolean.
  auto config = parse_judge_config(
      "\xEF\xBB\xBFprovider:\nevals:\ntask: 42\nuser:\n  settle_on_noop: TRUE\n  artifacts:\n");
  ASSERT_TRUE(config) << fmt_engine_error(config.error());
  EXPECT_EQ(config->task, "42");
  EXPECT_EQ(config->provider, ProviderConfig{});
  EXPECT_TRUE(config->evals.empty());
  EXPECT_EQ(config->user->settle_on_noop, true);

  // Unlike in the JSON texts, the names in the list stand without backticks, and a position closes
  // the message.
  EXPECT_EQ(yaml_error("Provider: {}\n"),
            "could not parse config: unknown field `Provider`, expected one of provider, skill, "
            "system_prompt, task, user, session, evals, assessment at line 1, column 1");
  // The top level must be a mapping here; the array form that the JSON side reads by position is
  // refused.
  EXPECT_EQ(yaml_error("- a\n"),
            "could not parse config: expected mapping start at line 1, column 1");
  // `yes` is no boolean here, although TRUE passes above.
  EXPECT_NE(yaml_error("user:\n  settle_on_noop: yes\n")
                .find("invalid boolean (strict mode expects true/false)"),
            std::string::npos);
  EXPECT_NE(yaml_error("evals:\n  - criterion: c\n    scale: [1, 2, 3]\n")
                .find("invalid length 3, expected a tuple of size 2"),
            std::string::npos);
  // The empty item is read as a record without keys, so the text names the missing field, where
  // the JSON side reports null as a wrong type.
  EXPECT_NE(yaml_error("evals:\n  -\n").find("missing field `criterion`"), std::string::npos);
  EXPECT_NE(yaml_error("evals:\n  - criterion: c\n    kind: Numeric\n")
                .find("unknown variant `Numeric`, expected one of boolean, numeric"),
            std::string::npos);
  // A repeated key is refused, and the text is searched only for the key's name.
  EXPECT_NE(yaml_error("task: a\ntask: b\n").find("task"), std::string::npos);
}

}  // namespace
}  // namespace vantorel
