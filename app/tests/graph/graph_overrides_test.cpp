/*
 * Checks the edits made to a graph document before it is typed. Command-line texts are first
 * parsed into set and label overrides; set overrides are then applied in order to the YAML
 * document, and TESSALOOM_BACKGROUND can mark members as background. An existing leaf is replaced
 * according to the kind of value it holds, while an absent one is inserted only if the result fits
 * the schema. The helper apply() returns the edited document together with any error, and at()
 * reads a dotted path back from it.
 */
#include "app/graph/graph_overrides.hpp"

#include <gtest/gtest.h>

#include "app/testing/config_text.hpp"
#include "app/tests/graph/graph_test_support.hpp"
#include "base/json/json.hpp"

namespace {

using graph_test::yaml;
using namespace tessaloom;

using tessaloom::testing::config_text;

TEST(SetOverrideParsing, SplitsAtTheFirstEquals) {
  // An empty value is allowed, but an empty path is refused further down.
  EXPECT_EQ(parse_set_override("a.b=").value(), (SetOverride{"a.b", ""}));
  // Only the first equals sign separates path from value, so a value may contain more of them.
  EXPECT_EQ(parse_set_override("members.w.task=a=b").value(),
            (SetOverride{"members.w.task", "a=b"}));
  // Neither side is trimmed; spaces around the equals sign become part of the path and the value.
  EXPECT_EQ(parse_set_override(" p = v ").value(), (SetOverride{" p ", " v "}));
  EXPECT_EQ(config_text(parse_set_override("x").error()),
            "--set \"x\": expected PATH=VALUE, as in members.worker.agent.model=NAME");
  EXPECT_EQ(config_text(parse_set_override("=3").error()),
            "--set \"=3\": the path before `=` is empty");
}

TEST(LabelOverrideParsing, KeysAndReservedNames) {
  EXPECT_EQ(parse_label_override("team=core").value(), (LabelOverride{"team", "core"}));
  EXPECT_EQ(parse_label_override("team.area_1=x").value(), (LabelOverride{"team.area_1", "x"}));
  EXPECT_EQ(parse_label_override("k=").value(), (LabelOverride{"k", ""}));
  // The hyphen in my-team breaks this rule, and an empty key breaks it as well.
  const std::string key_rule = ": a label key is letters, digits, underscores, and dots";
  EXPECT_EQ(config_text(parse_label_override("my-team=x").error()),
            "--label \"my-team=x\"" + key_rule);
  EXPECT_EQ(config_text(parse_label_override("=x").error()), "--label \"=x\"" + key_rule);
  EXPECT_EQ(config_text(parse_label_override("novalue").error()),
            "--label \"novalue\": expected k=v");
  // The key is well formed but reserved, so the refusal has its own text.
  EXPECT_EQ(config_text(parse_label_override("member=x").error()),
            "--label \"member=x\": \"member\" is a reserved label this run stamps itself; pick "
            "another name so a consumer can tell the two apart");
}

// A version 4 graph with a two-party member w and a single-agent member s.
constexpr std::string_view kGraph = R"(version: 4
name: demo
members:
  w:
    kind: vantorel
    base_config: b.yaml
    agent: {bridlewick_config: a.toml, model: old}
    judge: {bridlewick_config: j.toml}
    mode: auto
    max_turns: null
  s:
    kind: bridlewick
    bridlewick_config: s.toml
    background: true
    pre_turn: [{command: [git, status]}]
)";

// The document is kept even when there is an error, so tests can see which edits were made before
// the failure.
struct Applied {
  base::Json document;
  std::optional<std::string> error;
};

// Edits the parsed document in place. The override texts must be well formed, because their parse
// results are unwrapped without a check; the error field is for failures while applying them.
Applied apply(std::string_view text, std::vector<std::string> sets) {
  Applied out{yaml(text), std::nullopt};
  std::vector<SetOverride> overrides;
  for (const auto& s : sets) overrides.push_back(parse_set_override(s).value());
  if (auto applied = apply_set_overrides(out.document, overrides); !applied) {
    out.error = config_text(applied.error());
  }
  return out;
}

// Looks up a path such as "members.s.pre_turn.0.command", where a number picks a list entry. A
// path that is not found gives the text "<missing>" instead of null, so an absent field can be
// told from a null one. The result refers into the document, which must outlive it.
const base::Json& at(const base::Json& document, std::string_view dotted) {
  std::vector<std::string> segments;
  std::string current;
  for (const char c : dotted) {
    if (c == '.') {
      segments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // No dot follows the last segment, so the loop leaves it in current and it is added here.
  segments.push_back(current);
  const base::Json* found = walk_value_path(document, segments);
  // Static, because the function returns a reference to it.
  static const base::Json missing = "<missing>";
  return found ? *found : missing;
}

TEST(ApplySetOverrides, ReplacesExistingLeavesByKind) {
  struct Case {
    std::string set;
    std::string path;
    base::Json expected;
  };
  // The same kind of text is read differently by target: for the numeric version "+07" becomes 7,
  // while the model stays text and may even be empty. The list under command is replaced as a
  // whole by the text x.
  const std::vector<Case> cases = {
      {"version=9", "version", 9},
      {"version=+07", "version", 7},
      {"members.s.background=false", "members.s.background", false},
      {"members.w.agent.model=gpt", "members.w.agent.model", "gpt"},
      {"members.w.agent.model=", "members.w.agent.model", ""},
      {"members.s.pre_turn.0.command=x", "members.s.pre_turn.0.command", "x"},
  };
  for (const auto& c : cases) {
    const auto applied = apply(kGraph, {c.set});
    // The error is read only when the assertion fails, which is exactly when there is one.
    ASSERT_FALSE(applied.error) << c.set << ": " << *applied.error;
    EXPECT_EQ(at(applied.document, c.path), c.expected) << c.set;
  }
}

TEST(ApplySetOverrides, InsertsAbsentLeavesOnceTheyType) {
  struct Case {
    std::string set;
    std::string path;
    base::Json expected;
  };
  // The value is tried against the field's type: 5 is a number for max_turns but stays the text
  // "5" for persona, and {every: 5} is read as a map. Missing parents are created, as for
  // events.filter.include. A list index may carry a plus sign. Rows that expect "<missing>" are
  // paths that must be refused.
  const std::vector<Case> cases = {
      // A null leaf counts as absent: the number is read and types.
      {"members.w.max_turns=5", "members.w.max_turns", 5},
      {"members.w.persona=5", "members.w.persona", "5"},
      {"members.w.judge_settings=x", "members.w.judge_settings", "<missing>"},
      {"members.w.schedule={every: 5}", "members.w.schedule.every", 5},
      {"members.s.pre_turn.0.label=fetch", "members.s.pre_turn.0.label", "fetch"},
      {"members.s.pre_turn.+0.label=fetch", "members.s.pre_turn.0.label", "fetch"},
      {"events.filter.include=[]", "events.filter.include", base::Json::array()},
      {"members.s.schedule.every=60", "members.s.schedule.every", "<missing>"},
  };
  for (const auto& c : cases) {
    const auto applied = apply(kGraph, {c.set});
    // Here the marker means that an error is expected, so there is no value to compare.
    if (c.expected == "<missing>") {
      EXPECT_TRUE(applied.error.has_value()) << c.set;
      continue;
    }
    ASSERT_FALSE(applied.error) << c.set << ": " << *applied.error;
    EXPECT_EQ(at(applied.document, c.path), c.expected) << c.set;
  }
  const auto model = apply(kGraph, {"members.w.agent.model=gpt"});
  EXPECT_EQ(at(model.document, "members.w.agent.model"), "gpt");
  auto unset_model = yaml(kGraph);
  // With the old model removed, the override takes the insertion path rather than the replacement
  // path. The text "5" must not turn into a number there.
  unset_model["members"]["w"]["agent"].erase("model");
  std::vector<SetOverride> number_as_text{{"members.w.agent.model", "5"}};
  ASSERT_TRUE(apply_set_overrides(unset_model, number_as_text).has_value());
  EXPECT_EQ(at(unset_model, "members.w.agent.model"), "5");
}

TEST(ApplySetOverrides, Refusals) {
  const std::string no_field =
      ": the schema has no field at this path, or the value does not parse as that field's type";
  // The wording depends on the target. An existing number or boolean names the kind it needs, and
  // 18446744073709551616 is one more than 64 unsigned bits can hold. For an absent leaf the schema
  // message is used, also for max_turns, whose null counts as absent. When the path cannot be
  // followed, the segment that failed is named and the value is shown as "…". A path may pass
  // through list entry 0, but cannot end at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version=nine", "--set version=\"nine\": not a number"},
      {"version=-1", "--set version=\"-1\": not a number"},
      {"version=1.5", "--set version=\"1.5\": not a number"},
      {"version=", "--set version=\"\": not a number"},
      {"version=18446744073709551616", "--set version=\"18446744073709551616\": not a number"},
      {"members.s.background=yes", "--set members.s.background=\"yes\": not a boolean"},
      {"members.s.background=True", "--set members.s.background=\"True\": not a boolean"},
      {"members.w.max_turns=five", "--set members.w.max_turns=\"five\"" + no_field},
      {"members.w.agent.stream=null", "--set members.w.agent.stream=\"null\"" + no_field},
      {"zz=1", "--set zz=\"1\"" + no_field},
      {"members.s.pre_turn.5.label=x", "--set members.s.pre_turn.5.label=…: this graph has no 5"},
      {"members.s.pre_turn.0=x", "--set members.s.pre_turn.0=…: this graph has no 0"},
      {"members.nobody.task=x", "--set members.nobody.task=…: this graph has no nobody"},
      {"name.x=1", "--set name.x=…: this graph has no x"},
  };
  for (const auto& [set, expected] : cases) {
    const auto applied = apply(kGraph, {set});
    ASSERT_TRUE(applied.error.has_value()) << set;
    EXPECT_EQ(*applied.error, expected) << set;
  }
  // An absent leaf in a graph that does not type reports the typing error first.
  const auto untyped = apply("{version: 1, name: x, members: {}, bogus: 1}", {"zz=1"});
  EXPECT_EQ(untyped.error,
            "--set zz=…: the graph must satisfy the schema before an absent field can be "
            "populated: unknown field `bogus`, expected one of `version`, `name`, `env`, "
            "`personas`, `events`, `members`");
  // A replacement of the wrong kind passes here; the typing afterwards reports it.
  EXPECT_FALSE(apply(kGraph, {"members.w.judge=x"}).error.has_value());
}

TEST(ApplySetOverrides, LaterOverridesSeeEarlierOnesAndFailuresKeepThePrefix) {
  // The third override fails against the number set by the first. The earlier two stay in place,
  // so a caller that receives an error holds a partly edited document.
  auto applied = apply(kGraph, {"version=9", "members.s.task=t", "version=x"});
  ASSERT_TRUE(applied.error.has_value());
  EXPECT_EQ(at(applied.document, "version"), 9);
  EXPECT_EQ(at(applied.document, "members.s.task"), "t");
}

TEST(BackgroundOverride, MarksNamedMembers) {
  // Applies the environment variable first and the set overrides after it, so a set override can
  // undo a background mark. An error from the variable returns before any override is tried.
  const auto run = [](std::string_view text, std::string value,
                      std::vector<std::string> sets = {}) -> Applied {
    Applied out{yaml(text), std::nullopt};
    EnvSnapshot env;
    env.vars.emplace("TESSALOOM_BACKGROUND", std::move(value));
    if (auto r = resolve_background_members(out.document, env); !r) {
      out.error = config_text(r.error());
      return out;
    }
    std::vector<SetOverride> overrides;
    for (const auto& s : sets) overrides.push_back(parse_set_override(s).value());
    if (auto r = apply_set_overrides(out.document, overrides); !r)
      out.error = config_text(r.error());
    return out;
  };
  std::string graph8(kGraph);
  // The ten characters replaced are "version: 4" at the start of the text.
  graph8.replace(0, 10, "version: 8");

  // Names are split at commas and trimmed, and blank ones are dropped, so this means w and s. The
  // member s is already true in the graph and simply stays so.
  auto marked = run(graph8, " w , ,s,");
  ASSERT_FALSE(marked.error) << *marked.error;
  EXPECT_EQ(at(marked.document, "members.w.background"), true);
  EXPECT_EQ(at(marked.document, "members.s.background"), true);

  // Naming a member twice is harmless: the second time its mark is already there.
  auto twice = run(graph8, "w,w");
  ASSERT_FALSE(twice.error) << *twice.error;

  // The variable marks w, then the override finds an existing boolean and replaces it with false.
  auto overridden = run(graph8, "w", {"members.w.background=false"});
  ASSERT_FALSE(overridden.error);
  EXPECT_EQ(at(overridden.document, "members.w.background"), false);

  // A value holding nothing but blanks and commas names no member and is not an error.
  EXPECT_FALSE(run(graph8, " , ").error.has_value());
  // One unknown name fails the call even though w exists.
  EXPECT_EQ(run(graph8, "w,ghost").error,
            "TESSALOOM_BACKGROUND names \"ghost\", which this graph has no member called");
  // A graph without members gets the same message as one that lacks the name.
  EXPECT_EQ(run("{version: 8, name: x}", "w").error,
            "TESSALOOM_BACKGROUND names \"w\", which this graph has no member called");
  // The mark on w is an absent field, so it is filled in by the same rules as a set override. The
  // unknown field bogus therefore stops it, and the message puts the variable's name in front of
  // the override's own text.
  EXPECT_EQ(run("{version: 8, name: x, bogus: 1, members: {w: {kind: bridlewick}}}", "w").error,
            "TESSALOOM_BACKGROUND: invalid config: --set members.w.background=…: the graph must "
            "satisfy the schema before an absent field can be populated: unknown field `bogus`, "
            "expected one of `version`, `name`, `env`, `personas`, `events`, `members`");

  // A `background` written as null is filled like an absent one.
  auto null_leaf =
      run("{version: 8, name: x, members: {w: {kind: bridlewick, "
          "bridlewick_config: c, background: null}}}",
          "w");
  ASSERT_FALSE(null_leaf.error) << *null_leaf.error;
  EXPECT_EQ(at(null_leaf.document, "members.w.background"), true);

  base::Json untouched = yaml(graph8);
  // With the variable unset the call succeeds and the document stays equal to a fresh parse.
  ASSERT_TRUE(resolve_background_members(untouched, EnvSnapshot{}).has_value());
  EXPECT_EQ(untouched, yaml(graph8));
}

}  // namespace
