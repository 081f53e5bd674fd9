/*
 * Checks how YAML text becomes a typed GraphConfig, and the exact message given when it does not.
 * A rejected snippet goes through typing_error, which parses it and returns the error text for
 * comparison with a table row; an accepted one goes through typed and is then read field by field.
 * Fragments such as one judge or one events section are first wrapped in a complete graph, so that
 * the fragment is the part that fails. Messages are compared whole, so rewording an error or
 * reordering its key list has to be matched here.
 */
#include "app/graph/graph_typing.hpp"

#include <gtest/gtest.h>

#include "app/graph/member_sides.hpp"
#include "app/tests/graph/graph_test_support.hpp"
#include "base/json/json.hpp"

namespace {

using graph_test::graph_text;
using graph_test::kJudged;
using graph_test::kSingle;
using graph_test::typed;
using graph_test::yaml;
using namespace tessaloom;

struct Case {
  std::string text;
  std::string expected;
};

// Returns the message of a graph that has to fail typing. If it types after all, the EXPECT
// records that, and the empty string returned makes the caller's comparison fail too instead of
// reading an error that is not there.
std::string typing_error(const std::string& text) {
  auto graph = parse_graph_config(yaml(text));
  EXPECT_FALSE(graph.has_value()) << text;
  return graph ? std::string() : graph.error();
}

void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(typing_error(c.text), c.expected) << c.text;
}

constexpr const char* kRootKeys =
    "one of `version`, `name`, `env`, `personas`, `events`, `members`";
// `kind` is in neither member list, since it selects the member type before the remaining keys are
// matched. A key that just one type lists is unknown to the other: `agent` fails on a bridlewick
// member, `pre_turn` on a vantorel one.
constexpr const char* kVantorelKeys =
    "one of `base_config`, `persona`, `task`, `agent`, `judge`, `judge_settings`, `mode`, "
    "`max_turns`, `dir`, `schedule`, `background`, `deps`";
constexpr const char* kBridlewickKeys =
    "one of `bridlewick_config`, `persona`, `task`, `dir`, `schedule`, `background`, "
    "`pre_turn`, `deps`";

TEST(GraphTyping, RootShapesAndKeys) {
  // `3.0` is a wrong type even though it is whole, while -1 and 4294967296 are integers outside
  // the u32 range and so wrong values. A sequence that is too short reports the index where
  // reading stopped: `[1, x]` may do without env, personas and events, so it fails at `members`,
  // index 5.
  expect_errors({
      {"{}", "missing field `version`"},
      {"text", "invalid type: string \"text\", expected struct GraphConfig"},
      {"5", "invalid type: integer `5`, expected struct GraphConfig"},
      {"~", "invalid type: null, expected struct GraphConfig"},
      {"{Name: x}", std::string("unknown field `Name`, expected ") + kRootKeys},
      {"{name: x, bogus: 1}", std::string("unknown field `bogus`, expected ") + kRootKeys},
      {"{version: '3', name: x, members: {}}", "invalid type: string \"3\", expected u32"},
      {"{version: 3.0, name: x, members: {}}", "invalid type: floating point `3.0`, expected u32"},
      {"{version: -1, name: x, members: {}}", "invalid value: integer `-1`, expected u32"},
      {"{version: 4294967296, name: x, members: {}}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{version: 1, name: x, env: {PORT: 80}, members: {}}",
       "invalid type: integer `80`, expected a string"},
      {"{version: 1, name: x, env: ~, members: {}}", "invalid type: null, expected a map"},
      {"{version: 6, name: x, personas: 5, members: {}}",
       "invalid type: integer `5`, expected path string"},
      {"{version: 1, name: x, members: []}", "invalid type: sequence, expected a map"},
      {"{version: 1, name: x}", "missing field `members`"},
      {"[1, x, {}, ~, ~, {}, 7]", "invalid length 7, expected fewer elements in array"},
      {"[1, x]", "invalid length 5, expected struct GraphConfig with 6 elements"},
  });
}

// Versions 0 and 11 both type, because the range of readable versions is checked by validate_graph
// and not by the parser.
TEST(GraphTyping, RootDefaultsAndOrdering) {
  const auto graph =
      typed("{version: 0, name: x, personas: ~, members: {b: " + std::string(kSingle) +
            "}, A: " + std::string(kSingle) + "}, a-1: " + std::string(kSingle) + "}}}");
  EXPECT_TRUE(graph.env.empty());
  EXPECT_FALSE(graph.personas.has_value());
  EXPECT_FALSE(graph.events.has_value());
  // Written as b, A, a-1, the members come back sorted by byte value: `A` (65) before `a` (97)
  // before `b` (98).
  std::vector<std::string> names;
  for (const auto& entry : graph.members) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a-1", "b"}));

  const auto from_sequence = typed("[11, x, {}, ~, ~, {}]");
  EXPECT_EQ(from_sequence.version, 11u);
  EXPECT_TRUE(from_sequence.members.empty());
}

TEST(GraphTyping, MemberKindsAndKeys) {
  const std::string v = std::string(kJudged);
  const std::string s = std::string(kSingle);
  // `kind` is settled first wherever it stands: with an unknown kind the bogus key goes unreported
  // in either order. Missing fields are reported in field order, so `agent` is named although
  // `judge` and `mode` are absent too. In `[vantorel, b.yaml]` positions count from after the
  // kind: base_config 0, persona 1, task 2, and the required agent is absent at 3.
  expect_errors({
      {graph_text(1, "w", "{bogus: 1, kind: worker"),
       "unknown variant `worker`, expected `vantorel` or `bridlewick`"},
      {graph_text(1, "w", "{kind: worker, bogus: 1"),
       "unknown variant `worker`, expected `vantorel` or `bridlewick`"},
      {graph_text(1, "w", "{bogus: 1"), "missing field `kind`"},
      {graph_text(1, "w", "{kind: Vantorel"),
       "unknown variant `Vantorel`, expected `vantorel` or `bridlewick`"},
      {graph_text(1, "w", "{kind: 1"), "invalid type: integer `1`, expected variant identifier"},
      {"{version: 1, name: x, members: {w: plain}}",
       "invalid type: string \"plain\", expected internally tagged enum Member"},
      {graph_text(1, "w", s, ", agent: x"),
       std::string("unknown field `agent`, expected ") + kBridlewickKeys},
      {graph_text(1, "w", v, ", pre_turn: []"),
       std::string("unknown field `pre_turn`, expected ") + kVantorelKeys},
      {graph_text(1, "w", "{kind: vantorel, base_config: b"), "missing field `agent`"},
      {graph_text(1, "w", "{kind: vantorel, agent: [a], judge: []"), "missing field `base_config`"},
      {graph_text(1, "w", v, ", max_turns: 2.5"),
       "invalid type: floating point `2.5`, expected u32"},
      {graph_text(1, "w", v, ", max_turns: -3"), "invalid value: integer `-3`, expected u32"},
      {graph_text(1, "w", s, ", background: yes"),
       "invalid type: string \"yes\", expected a boolean"},
      {graph_text(1, "w", s, ", deps: a"), "invalid type: string \"a\", expected a sequence"},
      {graph_text(1, "w", s, ", deps: [1]"), "invalid type: integer `1`, expected a string"},
      {graph_text(1, "w", s, ", deps: ~"), "invalid type: null, expected a sequence"},
      {graph_text(1, "w", v, ", judge_settings: ~"), "invalid type: null, expected a map"},
      {graph_text(1, "w", s, ", pre_turn: ~"), "invalid type: null, expected a sequence"},
      {"{version: 1, name: x, members: {w: [vantorel, b.yaml]}}",
       "invalid length 3, expected struct VantorelMember with 12 elements"},
      {"{version: 1, name: x, members: {w: [bridlewick, a, ~, ~, ~, ~, ~, [], [], 9]}}",
       "invalid length 9, expected 8 elements in sequence"},
      {"{version: 1, name: x, members: {w: []}}", "missing field `kind`"},
  });
}

// Typed members are sorted by name, but typing errors follow the text: `b` is written first and is
// reported, though `a` sorts ahead of it. validate_graph reports by name instead.
TEST(GraphTyping, FirstBadMemberInDocumentOrderIsReported) {
  EXPECT_EQ(typing_error("{version: 1, name: x, members: {b: {kind: b1}, a: {kind: a1}}}"),
            "unknown variant `b1`, expected `vantorel` or `bridlewick`");
}

TEST(GraphTyping, MemberDefaults) {
  // graph_text ends with `w` closed and a newline, so a line indented by two spaces adds a sibling
  // under `members`. The member `s` uses the sequence form: kind first, then bridlewick_config.
  const auto graph = typed(graph_text(1, "w", kJudged, ", max_turns: ~, background: ~") +
                           "  s: [bridlewick, s.toml]\n");
  const auto& w = std::get<VantorelMember>(graph.members.at("w"));
  EXPECT_FALSE(w.max_turns.has_value());
  EXPECT_FALSE(w.background.has_value());
  EXPECT_TRUE(w.deps.empty());
  EXPECT_TRUE(w.judge_settings.empty());
  EXPECT_TRUE(w.agent.stream);
  // A judge written as a lone mapping is stored as a list of one side.
  ASSERT_EQ(w.judge.size(), 1u);
  const auto& s = std::get<BridlewickMember>(graph.members.at("s"));
  EXPECT_EQ(s.bridlewick_config, "s.toml");
  EXPECT_TRUE(s.pre_turn.empty());
  EXPECT_FALSE(s.schedule.has_value());
}

// `judge` is put last so that the fragment can be appended as it is and graph_text closes the
// member. `mode: m` is no approval posture, but typing takes it as a plain string; validate_graph
// is what rejects unknown ones.
std::string judge_error(std::string_view judge) {
  return typing_error(graph_text(
      1, "w",
      "{kind: vantorel, base_config: b, agent: [a], mode: m, judge: " + std::string(judge)));
}

TEST(GraphTyping, JudgeShapes) {
  const std::string shapes =
      " is none of the three judge shapes: a harness side names an `bridlewick_config`, an "
      "llmlint side says `kind: llmlint`, and a command side names a `command`";
  // Begins with the backtick that closes the quoted `kind: ...` value, so a row appends it
  // directly after that value.
  const std::string no_shape =
      "` names no judge shape: the graph spells a harness side by its `bridlewick_config` and a "
      "command side by its `command`, and `kind:` only ever says `llmlint`";
  // The shape is picked by which key is present, in this order: `bridlewick_config`, then `kind`,
  // then `command`. So `kind: 3` is refused even beside a valid `command`. A null value still
  // counts as present: `{bridlewick_config: ~}` is a harness side with a wrong type. List entries
  // are numbered from 1, and a lone mapping is reported without a number.
  const std::vector<Case> cases = {
      {"text", "judge: \"text\" is neither one side nor a list of sides"},
      {"3", "judge: 3 is neither one side nor a list of sides"},
      {"true", "judge: true is neither one side nor a list of sides"},
      {"~", "judge: null is neither one side nor a list of sides"},
      {"[[a], {bridlewick_config: 5}]", "judge entry 1: [\"a\"] is not a mapping"},
      {"[{bridlewick_config: j}, {command: [x]}, {command: x}]",
       "judge entry 3: a command side: invalid type: string \"x\", expected a sequence"},
      {"[{bridlewick_config: j}, txt]", "judge entry 2: \"txt\" is not a mapping"},
      {"{bridlewick_config: j, kind: llmlint}",
       "judge: a harness side: unknown field `kind`, expected one of `bridlewick_config`, "
       "`model`, `label`, `settings`"},
      {"{bridlewick_config: j, command: [x]}",
       "judge: a harness side: unknown field `command`, expected one of `bridlewick_config`, "
       "`model`, `label`, `settings`"},
      {"{kind: llmlint, command: [x]}",
       "judge: an llmlint side: unknown field `command`, expected one of `kind`, `config`, "
       "`bin`, `diff_base`, `args`, `label`, `settings`"},
      {"{kind: LLMLINT}", "judge: `kind: LLMLINT" + no_shape},
      {"{kind: 3, command: [x]}", "judge: `kind: 3" + no_shape},
      {"{kind: {llmlint: ~}}", "judge: `kind: {\"llmlint\":null}" + no_shape},
      {"{label: l, settings: {}}", "judge: {label, settings}" + shapes},
      {"{}", "judge: {}" + shapes},
      {"{bridlewick_config: ~}", "judge: a harness side: invalid type: null, expected a string"},
      {"{bridlewick_config: j, settings: ~}",
       "judge: a harness side: invalid type: null, expected a map"},
      {"{kind: llmlint, args: ~}",
       "judge: an llmlint side: invalid type: null, expected a sequence"},
      {"{command: [x, 1]}", "judge: a command side: invalid type: integer `1`, expected a string"},
      {"{label: x, command: ~}", "judge: a command side: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_error(c.text), c.expected) << c.text;
}

TEST(GraphTyping, JudgeValuesAndDefaults) {
  auto sides = read_judge_sides(
      yaml("[{bridlewick_config: j, model: ~, label: ~, settings: {z: 1, a: ~, m: x}},"
           " {kind: llmlint, config: ~, bin: ~, diff_base: ~}, {command: []}]"));
  ASSERT_TRUE(sides.has_value()) << sides.error();
  ASSERT_EQ(sides->size(), 3u);
  const auto& harness = std::get<JudgeHarness>((*sides)[0]);
  EXPECT_FALSE(harness.model.has_value());
  // Settings come back sorted by key, not in the written order z, a, m.
  std::vector<std::string> keys;
  for (const auto& entry : harness.settings) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "m", "z"}));
  // Null inside `settings` is kept as a value, whereas a null `model` reads as absent.
  EXPECT_TRUE(harness.settings.at("a").is_null());
  EXPECT_EQ(harness.settings.at("z"), 1);
  const auto& lint = std::get<JudgeLlmlint>((*sides)[1]);
  EXPECT_FALSE(lint.config.has_value());
  EXPECT_TRUE(lint.args.empty());
  // An empty command types; refusing it is left to validate_graph, as is an empty list of judges.
  EXPECT_TRUE(std::get<JudgeCommand>((*sides)[2]).command.empty());

  auto empty = read_judge_sides(yaml("[]"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// `member_extra` has to start with a comma, since it continues the keys of `base`. Version 9 has
// no bearing on the results, as typing does not check which version a key needs.
std::string member_error(std::string_view member_extra, std::string_view base = kSingle) {
  return typing_error(graph_text(9, "w", base, member_extra));
}

TEST(GraphTyping, AgentScheduleAndPreTurn) {
  const std::string judged = "{kind: vantorel, base_config: b, judge: [], mode: m";
  const std::vector<Case> cases = {
      {", agent: []", "invalid length 0, expected struct AgentSide with 3 elements"},
      {", agent: [a, m, true, x]", "invalid length 4, expected 3 elements in sequence"},
      {", agent: ~", "invalid type: null, expected struct AgentSide"},
      {", agent: {bridlewick_config: a, stream: ~}", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_error(c.text, judged), c.expected) << c.text;

  // The quoted '60' stays a string and is not converted. An empty sequence fails at index 0,
  // because the first field of Schedule and of PreTurn is required.
  const std::vector<Case> single = {
      {", schedule: {every: -1}", "invalid value: integer `-1`, expected u64"},
      {", schedule: {every: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {", schedule: {every: '60'}", "invalid type: string \"60\", expected u64"},
      {", schedule: []", "invalid length 0, expected struct Schedule with 3 elements"},
      {", schedule: 5", "invalid type: integer `5`, expected struct Schedule"},
      {", pre_turn: {command: [x]}", "invalid type: map, expected a sequence"},
      {", pre_turn: [{command: x}]", "invalid type: string \"x\", expected a sequence"},
      {", pre_turn: [~]", "invalid type: null, expected struct PreTurn"},
      {", pre_turn: [[]]", "invalid length 0, expected struct PreTurn with 3 elements"},
  };
  for (const auto& c : single) EXPECT_EQ(member_error(c.text), c.expected) << c.text;

  // Zero seconds and an empty pre-turn command are well typed; validate_graph turns them down. The
  // one-element `[a.toml]` shows that the trailing agent fields may be left out of the sequence
  // form.
  const auto graph =
      typed(graph_text(9, "w", judged, ", agent: [a.toml]") + "  s: " + std::string(kSingle) +
            ", schedule: {every: 0}, pre_turn: [{command: [], timeout: ~}]}\n");
  const auto& w = std::get<VantorelMember>(graph.members.at("w"));
  EXPECT_EQ(w.agent.bridlewick_config, "a.toml");
  EXPECT_FALSE(w.agent.model.has_value());
  EXPECT_TRUE(w.agent.stream);
  const auto& s = std::get<BridlewickMember>(graph.members.at("s"));
  ASSERT_TRUE(s.schedule.has_value());
  EXPECT_EQ(s.schedule->every, 0u);
  EXPECT_FALSE(s.schedule->start_after.has_value());
  EXPECT_FALSE(s.schedule->resettable);
  ASSERT_EQ(s.pre_turn.size(), 1u);
  EXPECT_FALSE(s.pre_turn[0].timeout.has_value());
}

TEST(GraphTyping, EventsSection) {
  // The section goes in as root_extra, ahead of `members`, and needs its own newline to stay a
  // separate root key.
  const auto events_error = [](std::string_view events) {
    return typing_error(graph_text(9, "w", kSingle, "", "events: " + std::string(events) + "\n"));
  };
  const std::string dims =
      "one of `source`, `kind`, `phase`, `run_id`, `node`, `step`, `member`, `persona`";
  // A wrong type under `kind` or `source` is reported with the key in front, under `member`
  // without it. Events has one field and Filter two, so the sequences of two and three elements
  // are each one too long.
  const std::vector<Case> cases = {
      {"{bogus: 1}", "unknown field `bogus`, expected `filter`"},
      {"[~, {}]", "invalid length 2, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Events"},
      {"{filter: {nope: []}}", "unknown field `nope`, expected `include` or `exclude`"},
      {"{filter: [[], [], []]}", "invalid length 3, expected fewer elements in array"},
      {"{filter: x}", "invalid type: string \"x\", expected struct Filter"},
      {"{filter: {include: ~}}", "invalid type: null, expected a sequence"},
      {"{filter: {include: {kind: x}}}", "invalid type: map, expected a sequence"},
      {"{filter: {include: [turn-started]}}",
       "invalid type: string \"turn-started\", expected a map"},
      {"{filter: {include: [{member: x, kind: 5}]}}",
       "kind: invalid type: integer `5`, expected a string"},
      {"{filter: {exclude: [{source: [a]}]}}", "source: invalid type: sequence, expected a string"},
      {"{filter: {include: [{member: [a, b]}]}}", "invalid type: sequence, expected a string"},
      {"{filter: {include: [{round: 1}]}}", "unknown field `round`, expected " + dims},
      {"{filter: {exclude: [{kinds: turn-*}]}}", "unknown field `kinds`, expected " + dims},
      {"{filter: {include: [{Kind: x}]}}", "unknown field `Kind`, expected " + dims},
  };
  for (const auto& c : cases) EXPECT_EQ(events_error(c.text), c.expected) << c.text;

  const auto with_events = [](std::string_view events) {
    return typed(graph_text(9, "w", kSingle, "", "events: " + std::string(events) + "\n"));
  };
  // Absent and empty are kept apart at each level: `events: ~` gives no section, `{}` and
  // `{filter: ~}` a section without a filter, and `{filter: {}}` a filter that is present but
  // empty.
  EXPECT_FALSE(with_events("~").events.has_value());
  const auto empty = with_events("{}");
  ASSERT_TRUE(empty.events.has_value());
  EXPECT_FALSE(empty.events->filter.has_value());
  EXPECT_FALSE(with_events("{filter: ~}").events->filter.has_value());
  const auto empty_filter = with_events("{filter: {}}");
  ASSERT_TRUE(empty_filter.events->filter.has_value());
  EXPECT_TRUE(empty_filter.events->filter->empty());
  const auto matchers =
      with_events("{filter: {include: [{source: ~}, {kind: '', member: w, node: ~}]}}");
  const auto& include = matchers.events->filter->include;
  ASSERT_EQ(include.size(), 2u);
  // A null field counts as unasked, so `{source: ~}` equals a default matcher. An empty string is
  // kept as a value, which lets validate_graph refuse a blank `kind`.
  EXPECT_EQ(include[0], EventMatcher{});
  EXPECT_EQ(include[1].kind, std::optional<std::string>(""));
  EXPECT_EQ(include[1].fields.member, std::optional<std::string>("w"));
  EXPECT_FALSE(include[1].fields.node.has_value());
}

TEST(GraphTyping, ValueToU32) {
  EXPECT_EQ(value_to_u32(base::Json(7)).value(), 7u);
  EXPECT_EQ(value_to_u32(base::Json(-1)).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_to_u32(base::Json("7")).error(), "invalid type: string \"7\", expected u32");
}

}  // namespace
