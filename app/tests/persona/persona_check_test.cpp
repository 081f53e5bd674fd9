#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/persona/persona.hpp"
#include "app/persona/shipped_personas.hpp"
#include "app/testing/config_text.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using tessaloom::testing::config_text;

std::string check_error(std::string_view text) {
  auto checked = check_persona(text, "p.yaml");
  EXPECT_FALSE(checked) << text;
  return checked ? std::string() : config_text(checked.error());
}

TEST(PersonaName, Rules) {
  for (const auto* good : {"docs-writer", "team/reviewer", "9lives"}) {
    EXPECT_TRUE(is_valid_persona_name(good)) << good;
  }
  for (const auto* bad : {"", "a//b", "/a", "a/", "-a", "A", "a_b", "a.yaml"}) {
    EXPECT_FALSE(is_valid_persona_name(bad)) << bad;
  }
}

TEST(ShippedPersonas, AreFiveValidPersonasNamedForThemselves) {
  const auto names = shipped_persona_names();
  ASSERT_EQ(names.size(), 5u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto name : names) {
    auto text = shipped_persona_text(name);
    ASSERT_TRUE(text) << name;
    auto checked = check_persona(*text, name);
    ASSERT_TRUE(checked) << config_text(checked.error());
    EXPECT_EQ(checked->name, std::string(name));
    EXPECT_TRUE(checked->fragment.at("user").at("persona").is_string());
  }
  EXPECT_FALSE(shipped_persona_text("Planner"));
  auto planner = check_persona(*shipped_persona_text("planner"), "planner");
  EXPECT_EQ(
      planner->done_when,
      PersonaDoneWhen(done_when::Combine{
          "the plan enumerates actionable subtasks with explicit dependencies and interfaces"}));
}

// The keys each shipped persona sets and its short values; the prose is the persona's own.
TEST(ShippedPersonas, SetTheirKeysAndShortValues) {
  struct Row {
    std::string_view name;
    std::vector<std::string> user_keys;  // left in the fragment: `done_when` is taken out
    PersonaDoneWhen done_when;
    std::optional<int> max_turns;
  };
  const Row rows[] = {
      {"docs-writer", {"persona", "max_turns"}, done_when::Absent{}, 8},
      {"engineer", {"persona"}, done_when::Absent{}, std::nullopt},
      {"planner",
       {"persona", "max_turns"},
       done_when::Combine{
           "the plan enumerates actionable subtasks with explicit dependencies and interfaces"},
       8},
      {"researcher",
       {"persona"},
       done_when::Combine{"the question is answered with specific source citations, confirmed "
                          "facts are distinguished from inferences, and no project files were "
                          "changed"},
       std::nullopt},
      {"reviewer",
       {"persona"},
       done_when::Combine{
           "the review reports verified, severity-ranked findings each tied to specific code"},
       std::nullopt},
  };
  ASSERT_EQ(shipped_persona_names().size(), std::size(rows));
  for (const auto& row : rows) {
    const auto text = shipped_persona_text(row.name);
    ASSERT_TRUE(text) << row.name;
    EXPECT_TRUE(text->starts_with("# ")) << row.name;  // opens with comment lines
    auto checked = check_persona(*text, row.name);
    ASSERT_TRUE(checked) << config_text(checked.error());
    std::vector<std::string> top;
    for (const auto& entry : checked->fragment.items()) top.push_back(entry.key());
    EXPECT_EQ(top, (std::vector<std::string>{"system_prompt", "user"})) << row.name;
    EXPECT_TRUE(checked->fragment.at("system_prompt").is_string()) << row.name;
    const auto& user = checked->fragment.at("user");
    std::vector<std::string> user_keys;
    for (const auto& entry : user.items()) user_keys.push_back(entry.key());
    EXPECT_EQ(user_keys, row.user_keys) << row.name;
    EXPECT_EQ(checked->done_when, row.done_when) << row.name;
    if (row.max_turns) {
      EXPECT_EQ(user.at("max_turns"), *row.max_turns) << row.name;
    }
  }
}

TEST(CheckPersona, AcceptedShapes) {
  auto empty = check_persona("", "p.yaml");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->done_when, PersonaDoneWhen(done_when::Absent{}));
  EXPECT_EQ(empty->fragment, base::Json::object());
  EXPECT_FALSE(empty->name);

  auto null_name = check_persona(
      "name: null\nuser:\n  done_when_replaces_base: false\n  done_when: '  '\n", "p");
  ASSERT_TRUE(null_name);
  EXPECT_FALSE(null_name->name);
  EXPECT_EQ(null_name->done_when, PersonaDoneWhen(done_when::Absent{}));
  EXPECT_EQ(null_name->fragment, base::Json::parse(R"({"user":{}})"));

  auto replace = check_persona(
      "name: team/lead\nuser:\n  done_when_replaces_base: true\n  done_when: ' ship it '\n", "p");
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->name, "team/lead");
  EXPECT_EQ(replace->done_when, PersonaDoneWhen(done_when::Replace{"ship it"}));
}

TEST(CheckPersona, Refusals) {
  const std::string tail =
      ". There is no alias and no deprecation period — see docs/persona-format.md.";
  const std::string agent_head =
      "p.yaml: `agent` is not a persona key: a persona is a vantorel config fragment, and "
      "vantorel has no `agent` field. To migrate this file, ";
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"- a\n", "p.yaml: a persona must be a mapping, got a list"},
      {"agent: a role\n",
       agent_head +
           "write the role as the top-level `system_prompt`, which is vantorel's own field for it" +
           tail},
      {"agent:\n  instructions: x\n  name: y\n",
       agent_head +
           "write `agent.instructions` as the top-level `system_prompt`, which is vantorel's own "
           "field for it, and write `agent.name` as the top-level `name`, which stays this "
           "program's own key: it labels the member's events" +
           tail},
      {"skill: s\nprovider: {}\n",
       "p.yaml: `provider` is not a persona key: the member's own `agent:` and `judge:` in the "
       "graph decide its provider — the judges of a panel reach vantorel only from the graph's "
       "list"},
      {"session: s\n",
       "p.yaml: `session` is not a persona key: the run names the session, and every member of "
       "it shares one"},
      {"task: t\n",
       "p.yaml: `task` is not a persona key: the task comes from the member's own `task:`, or "
       "from the run's `--task`"},
      {"name: 5\n", "p.yaml: `name` must be a string, got a number"},
      {"name: Reviewer\n",
       "p.yaml: invalid persona name \"Reviewer\": use slash-separated segments of lowercase "
       "letters, digits, and hyphens"},
      {"user:\n  done_when_replaces_base: yes please\n",
       "p.yaml: `user.done_when_replaces_base` must be true or false, got a string"},
      {"user:\n  done_when_replaces_base: true\n  done_when: '   '\n",
       "p.yaml: user.done_when_replaces_base names nothing to replace the base's bar with: give "
       "this persona its own user.done_when, or drop the key"},
      // The keys named are a persona's own: `name` among them, none that a persona refuses.
      {"colour: red\n",
       "p.yaml: unknown persona key \"colour\": a persona holds `name`, `system_prompt`, `user`, "
       "`evals`, `assessment`"},
      {"user:\n  max_turns: many\n",
       "p.yaml: a persona is a vantorel config fragment, and this one is not: invalid type: "
       "string \"many\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.text), c.expected) << c.text;
  EXPECT_EQ(check_error("a: 1\na: 2\n").rfind("p.yaml: ", 0), 0u);
}

base::Json merge(std::string_view base, std::string_view persona) {
  auto checked = check_persona(persona, "persona");
  EXPECT_TRUE(checked);
  auto merged = merge_persona(base, "base.yaml", *checked);
  EXPECT_TRUE(merged) << config_text(merged.error());
  return merged ? *merged : base::Json();
}

TEST(MergePersona, WorkedExampleWithThePlanner) {
  auto planner = check_persona(*shipped_persona_text("planner"), "planner");
  ASSERT_TRUE(planner);
  auto merged = merge_persona(
      "task: never used\nsystem_prompt: |\n  Shared preamble.\nuser:\n  done_when: B\n  max_turns: "
      "3\n",
      "base.yaml", *planner);
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->contains("task"));
  const std::string prompt = merged->at("system_prompt");
  EXPECT_EQ(prompt.rfind("Shared preamble.\n\nYou plan and design", 0), 0u);
  EXPECT_EQ(merged->at("user").at("done_when"),
            "Both of these must hold:\n\n1. B\n\n2. the plan enumerates actionable subtasks with "
            "explicit dependencies and interfaces");
  EXPECT_EQ(merged->at("user").at("max_turns"), 8);
  EXPECT_EQ(merged->at("user").at("persona"), planner->fragment.at("user").at("persona"));
}

TEST(MergePersona, Rules) {
  // An empty persona only drops the task and the prompt's trailing white space.
  EXPECT_EQ(merge("task: t\nsystem_prompt: \"  hi \\n\"\n", ""),
            base::Json::parse(R"({"system_prompt":"  hi"})"));
  // A blank base prompt stays as it is without a persona prompt, and gives way to one.
  EXPECT_EQ(merge("system_prompt: '  '\n", "user: {}\n").at("system_prompt"), "  ");
  EXPECT_EQ(merge("system_prompt: '  '\n", "system_prompt: ' role '\n").at("system_prompt"),
            "role");
  // A combined bar over a base without `user` is the persona's alone.
  EXPECT_EQ(merge("{}", "user:\n  done_when: D\n").at("user"),
            base::Json::parse(R"({"done_when":"D"})"));
  // Replacing the bar, and replacing nested values whole.
  EXPECT_EQ(
      merge("user:\n  done_when: B\n  max_turns: 3\nevals: [{criterion: a}, {criterion: b}]\n",
            "user:\n  done_when_replaces_base: true\n  done_when: R\n  max_turns: 9\n"
            "evals: [{criterion: c}]\n"),
      base::Json::parse(R"({"user":{"done_when":"R","max_turns":9},"evals":[{"criterion":"c"}]})"));
}

TEST(MergePersona, Refusals) {
  auto empty = check_persona("", "p");
  ASSERT_TRUE(empty);
  struct Case {
    std::string_view base;
    std::string expected;
  };
  const Case cases[] = {
      {"- 1\n", "base.yaml: a vantorel base config must be a mapping"},
      {"agent: {}\n",
       "base.yaml: `agent` is not a vantorel field: a base config is a vantorel config, so write "
       "its shared preamble as the top-level `system_prompt`. There is no alias and no "
       "deprecation period — see docs/persona-format.md."},
      {"system_prompt: [a]\n", "base.yaml: `system_prompt` must be a string, got a list"},
      {"user: 3\n", "base.yaml: `user` must be a mapping, got a number"},
      {"user:\n  done_when: {a: 1}\n",
       "base.yaml: `user.done_when` must be a string, got a mapping"},
      {"provider: null\n",
       "base.yaml: a base config is a vantorel config, and this one is not: invalid type: null, "
       "expected struct ProviderConfig"},
  };
  for (const auto& c : cases) {
    auto merged = merge_persona(c.base, "base.yaml", *empty);
    ASSERT_FALSE(merged) << c.base;
    EXPECT_EQ(config_text(merged.error()), c.expected);
  }
}

}  // namespace
}  // namespace tessaloom
