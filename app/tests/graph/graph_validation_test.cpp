/*
 * Checks which typed graphs validate_graph refuses and with what message, and the separate check
 * of one member name. A table row is YAML that typed must accept; validation_error then validates
 * it and returns the message, or an empty string for a valid graph. Only the first failure is
 * reported, so a row with two faults also fixes which check comes first. Many rows come in pairs
 * on either side of a limit, such as a schema version, a file-name length or a number of seconds,
 * so moving a limit means changing both rows.
 */
#include "app/graph/graph_validation.hpp"

#include <gtest/gtest.h>

#include "app/tests/graph/graph_test_support.hpp"
#include "base/record/record_messages.hpp"

namespace {

using graph_test::graph_text;
using graph_test::kJudged;
using graph_test::kSingle;
using graph_test::typed;
using namespace tessaloom;

struct ValidationCase {
  std::string text;
  std::string expected;  // empty: the graph is valid
};

// A graph that fails to type is already recorded as a failure by typed, which then hands on a
// default GraphConfig. The refusal must hold a ConfigError: std::get throws for another
// alternative, so an error of the wrong class cannot pass as a message.
std::string validation_error(const std::string& text) {
  const GraphConfig graph = typed(text);
  auto valid = validate_graph(graph);
  if (valid) return {};
  EXPECT_TRUE(valid.error().is_config());
  return std::get<ConfigError>(valid.error().error).text;
}

void expect_cases(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.text), c.expected) << c.text;
}

// `extra` goes before the member's closing brace and so starts with a comma. The text ends in a
// newline, which lets callers append a sibling member as a line of its own.
std::string single(int version, std::string_view extra, std::string_view name = "w") {
  return graph_text(version, name, kSingle, extra);
}
std::string judged(int version, std::string_view extra, std::string_view name = "w") {
  return graph_text(version, name, kJudged, extra);
}

TEST(GraphValidation, RootChecksInOrder) {
  // Two rows fix the order of the first checks: version 11 with an empty name reports the version,
  // and a blank name without members reports the name. Env entries are checked by key, not as
  // written, so `A` is reported although `Z` comes first and also holds a NUL. `events: ~` is the
  // same as no section and needs no version, while `events: {}` needs version 5. The misspelt
  // `member-hearbeat` has to stay: a kind that matches none of those listed is the fault under
  // test.
  expect_cases({
      {"{version: 0, name: x, members: {}}",
       "version 0 is not a graph schema this build reads; it reads versions 1 through 10"},
      {"{version: 11, name: '', members: {}}",
       "version 11 is not a graph schema this build reads; it reads versions 1 through 10"},
      {"{version: 1, name: '   ', members: {}}", "a graph needs a name"},
      {"{version: 1, name: demo, members: {}}",
       "graph \"demo\" has no members, so there is nothing for it to run"},
      {graph_text(1, "w", kSingle, "", "env: {Z: '', A=B: x}\n"),
       "env key \"A=B\": an environment variable name cannot be empty or contain '=' or a NUL, "
       "and this one is exported to every member"},
      {graph_text(1, "w", kSingle, "", "env: {'': x}\n"),
       "env key \"\": an environment variable name cannot be empty or contain '=' or a NUL, and "
       "this one is exported to every member"},
      {graph_text(1, "w", kSingle, "", "env: {Z: \"a\\0b\", A: \"\\0\"}\n"),
       "env value for \"A\": an environment value cannot contain a NUL, and this one is "
       "exported to every member"},
      {graph_text(1, "x", kSingle, "", "env: {E: ''}\n"), ""},
      {graph_text(5, "w", kSingle, "", "personas: p\n"),
       "this graph uses `personas`, which requires graph schema version 6"},
      {graph_text(6, "w", kSingle, "", "personas: ' '\n"), ""},
      {graph_text(4, "w", kSingle, "", "events: {}\n"),
       "this graph uses `events`, which requires graph schema version 5"},
      {graph_text(1, "w", kSingle, "", "events: ~\n"), ""},
      {graph_text(5, "w", kSingle, "", "events: {}\n"), ""},
      {graph_text(5, "w", kSingle, "", "events: {filter: {exclude: [{kind: ' '}]}}\n"),
       "`events.filter`: exclude[0] {\"kind\":\" \"}: `kind` is empty, and nothing on the "
       "stream carries an empty kind — omit the field to leave it unasked"},
      {graph_text(5, "w", kSingle, "", "events: {filter: {include: [{kind: member-hearbeat}]}}\n"),
       "`events.filter`: include[0] {\"kind\":\"member-hearbeat\"}: no event kind matches "
       "`kind` \"member-hearbeat\", so this matcher matches no event — the kinds are "
       "`graph-started`, `member-started`, `pre-turn-context`, `turn-started`, `turn-activity`, "
       "`turn-message`, `turn-completed`, `judge-decided`, `turn-interrupted`, `member-heartbeat`, "
       "`fallback-advanced`, `bridlewick-session`, `member-died`, `cron-fired`, `cron-reset`, "
       "`member-settled`, `graph-settled`"},
  });
  // Only the start of this message is fixed here. An empty path is refused, while the `' '` above
  // passes, so this check does not trim.
  const std::string personas = validation_error(graph_text(6, "w", kSingle, "", "personas: ''\n"));
  EXPECT_TRUE(personas.starts_with(
      "`personas` names no directory — omit it to resolve a member's `persona` name against the "
      "personas"))
      << personas;
}

TEST(GraphValidation, MemberChecks) {
  const std::string judged_deps = judged(1, ", deps: [s]") + "  s: " + std::string(kSingle) + "}\n";
  // The version a key needs depends on the member kind: `dir` needs 3 on a bridlewick member and 9
  // on a vantorel one, and `deps` needs 2 on a vantorel member but passes at 1 on a bridlewick
  // one. That check precedes the one on names: `bad name` with `deps` at version 1 reports the
  // version. `background: false` counts as use, an empty `deps` list does not. Letters are ASCII
  // only, so the accented letter that ends the third name is refused.
  expect_cases({
      {single(1, "", "a b"),
       "member name \"a b\": use letters, digits, hyphens, and underscores — a name is a "
       "directory this run creates and a signal file an operator writes"},
      {single(1, "", "caf\xC3\xA9"),
       "member name \"caf\xC3\xA9\": use letters, digits, hyphens, and underscores — a name is a "
       "directory this run creates and a signal file an operator writes"},
      {single(1, "", "a-b_1"), ""},
      {judged(1, ", deps: []"), ""},
      {judged_deps, "member \"w\" uses vantorel `deps`, which requires graph schema version 2"},
      {judged(1, ", deps: [s]", "bad name") + "  s: " + std::string(kSingle) + "}\n",
       "member \"bad name\" uses vantorel `deps`, which requires graph schema version 2"},
      {single(1, ", deps: [x]") + "  x: " + std::string(kSingle) + "}\n", ""},
      {single(7, ", background: false"),
       "member \"w\" uses `background`, which requires graph schema version 8"},
      {single(2, ", task: ''"),
       "member \"w\" uses bridlewick `task`, which requires graph schema version 3"},
      {single(2, ", dir: d"),
       "member \"w\" uses bridlewick `dir`, which requires graph schema version 3"},
      {single(3, ", task: ''"),
       "member \"w\": `task` is the job this member runs, and an empty one is no job — omit it "
       "to run the task the graph was given"},
      {judged(1, ", task: ''"), ""},
      {graph_text(1, "w", "{kind: vantorel, base_config: b, agent: [a], judge: [], mode: '  '"),
       "member \"w\": `mode` is the approval posture every member runs under, and an empty one "
       "names none"},
      {graph_text(1, "w", "{kind: vantorel, base_config: b, agent: [a], judge: [], mode: sideways"),
       "member \"w\": `mode` \"sideways\" is not an approval posture; use one of read-only, "
       "plan, default, edit, auto, bypass"},
      {judged(1, ", max_turns: 0"),
       "member \"w\": `max_turns` of 0 lets the member take no turn at all"},
      {judged(1, ", max_turns: 1"), ""},
      {judged(8, ", dir: d"),
       "member \"w\" uses vantorel `dir`, which requires graph schema version 9"},
      {judged(8, ", schedule: {every: 5}"),
       "member \"w\" uses vantorel `schedule`, which requires graph schema version 9"},
      {single(3, ", dir: ''"),
       "member \"w\": `dir` names no directory — omit it to work in the graph's own directory"},
      {single(3, ", dir: ' '"), ""},
      {judged(9, ", dir: ''"),
       "member \"w\": `dir` names no directory — omit it to work in the graph's own directory"},
  });
  // Members b and a both fail: a comes first by name.
  EXPECT_EQ(
      validation_error("{version: 3, name: x, members: {b: {kind: bridlewick, "
                       "bridlewick_config: c, task: ''}, a: {kind: bridlewick, "
                       "bridlewick_config: c, dir: ''}}}"),
      "member \"a\": `dir` names no directory — omit it to work in the graph's own directory");
}

std::string with_judges(int version, std::string_view judges, std::string_view extra = "") {
  return graph_text(version, "w",
                    "{kind: vantorel, base_config: b, agent: [a], mode: auto, judge: " +
                        std::string(judges) + std::string(extra));
}

// A name the run would make a file name of is refused when that file name cannot be made: the
// member's signal file "<member>.trigger", the driver's history files of a judge member's turns
// "<run id>-<member>-skill-<stamp>-<pid>[-<n>].jsonl" (a harness judge's "-user", "-judge" and
// "-assess", with "-<label>" on a panel), a harness judge's "judge-<label>.toml", and the run's
// directory, named by its id "<graph name>-<start ms>-<pid>".
TEST(GraphValidation, NamesThatCannotBeFileNames) {
  const auto n = [](std::size_t count) { return std::string(count, 'n'); };
  // `.trigger` takes 8 bytes, so 247 + 8 = 255 fits and 248 makes 256. A single-agent member can
  // use that full length, since the longer history names belong to judge members.
  const std::string long_member = "member name \"" + n(248) +
                                  "\": 248 characters are more than a run can use — a name is a "
                                  "directory this run creates and a signal file an operator "
                                  "writes, \"<member>.trigger\" among them, and a file name holds "
                                  "at most 255 bytes, so a name holds at most 247";
  // The graph is named demo: its runs' ids are at most 4 + 22 bytes long. A lone harness judge
  // files its assessments as "-assess": 26 + 1 + 186 + 7 + 35 = 255, room kept for the driver's
  // "-<n>" of a later turn of the name in the same second. Command judges leave the
  // worker's "-skill" the longest; on a panel a harness judge's label follows its role.
  const auto long_history = [](const std::string& member, const std::string& suffix,
                               std::size_t bytes, bool labelled = false) {
    // `bytes` is the full length the longest role leads to: with a member of 226 characters, 26 +
    // 1 + 226 + 7 + 35 = 295. `labelled` adds the judge's label to the remedies, for the case
    // where the label is part of the file name.
    return "member \"" + member +
           "\": the harness driver files a judge member's turns in its history as \"<run id>-"
           "<member>" +
           suffix +
           "-<stamp>-<pid>[-<n>].jsonl\", and with this graph's name that makes a file name of "
           "up to " +
           std::to_string(bytes) +
           " bytes, more than the 255 a file name holds — shorten the member's name" +
           (labelled ? ", the judge's label" : "") + " or the graph's";
  };
  // With command judges alone `-skill` sets the limit, one byte shorter than `-assess`, so the
  // member's name can be one longer: 26 + 1 + 187 + 6 + 35 = 255.
  const auto commands_only = [](const std::string& member) {
    return graph_text(1, member,
                      "{kind: vantorel, base_config: b, agent: {bridlewick_config: a}, mode: auto, "
                      "judge: [{command: [x]}, {command: [y]}]");
  };
  // `judge-` and `.toml` take 6 + 5 bytes, so a label of 244 gives 255 and one of 245 gives 256.
  const std::string long_label =
      "member \"w\": judge entry 1: label \"" + n(245) +
      "\": 245 characters are more than a run can use — a label names the config file "
      "\"judge-<label>.toml\" this run writes for a harness judge, and a file name holds at most "
      "255 bytes";
  // Its one member has a short name and no judge, so the run id is the only length that can be
  // exceeded.
  const auto named_graph = [](const std::string& name) {
    return "{version: 1, name: '" + name + "', members: {w: " + std::string(kSingle) + "}}}";
  };
  // A lone harness judge's label stays out of the history name, so 244 passes there. On a panel it
  // follows the role: 26 + 1 + 1 + 8 + 184 + 35 = 255 for member `w`, and 185 makes 256. The graph
  // name with an accented letter takes 116 + 2 + 116 = 234 bytes, yet it adds 233 to the id and
  // passes at 233 + 22 = 255.
  expect_cases({
      {single(1, "", n(247)), ""},
      {single(1, "", n(248)), long_member},
      {judged(1, "", n(186)), ""},
      {judged(1, "", n(187)), long_history(n(187), "-assess", 256)},
      {judged(1, "", n(226)), long_history(n(226), "-assess", 295)},
      {commands_only(n(187)), ""},
      {commands_only(n(188)), long_history(n(188), "-skill", 256)},
      {with_judges(1, "[{bridlewick_config: j, label: " + n(244) + "}]"), ""},
      {with_judges(1, "[{bridlewick_config: j, label: " + n(245) + "}]"), long_label},
      {with_judges(1, "[{bridlewick_config: j, label: " + n(184) + "}, {command: [x]}]"), ""},
      {with_judges(1, "[{bridlewick_config: j, label: " + n(185) + "}, {command: [x]}]"),
       long_history("w", "-assess-" + n(185), 256, true)},
      {with_judges(1, "[{bridlewick_config: j}, {bridlewick_config: k}, {command: [x]}]"), ""},
      // 233 characters make an id of 255 bytes; a character that is no letter or digit counts
      // as it stands in the id, one '-' however many bytes it takes.
      {named_graph(n(233)), ""},
      {named_graph(n(116) + "\xC3\xA9" + n(116)), ""},
      {named_graph(n(234)),
       "graph name \"" + n(234) +
           "\": a graph's name starts the id of each of its runs, which names the run's "
           "directory, and this one makes an id of up to 256 bytes, more than the 255 a file "
           "name holds"},
  });
}

TEST(GraphValidation, Judges) {
  const std::string reserved_tail =
      ", which is tessaloom's to compose into this judge's entry — spell it as the judge's own "
      "field in the graph, or leave it to the member's launch";
  // Expected both for an empty list and for one whose first element is blank, since neither names
  // a program.
  const std::string command_needed =
      "a command judge needs a command to run — its `command` is an argv spawned directly, so "
      "the program is its first element";
  // An empty `judge` is reported ahead of the version that `judge_settings` needs. Settings are
  // checked in key order, so `args` is named before `model`, though written after it. `stream` is
  // refused on a lone harness judge but accepted once the member has a second one. Empty
  // `judge_settings` do not count as use and pass at version 9. Judges are numbered from 1 even
  // when written as one mapping, unlike in typing errors. The NUL comes from a YAML escape inside
  // double quotes, and the message shows it escaped again.
  expect_cases({
      {with_judges(1, "[]", ", judge_settings: {kind: x}"),
       "member \"w\": `judge` names no side — a two-party member needs at least one judge"},
      {with_judges(10, "{command: [x], settings: {model: m}}"),
       "member \"w\": judge entry 1: `settings` names `model`" + reserved_tail},
      {with_judges(10, "{command: [x], settings: {model: m, args: []}}"),
       "member \"w\": judge entry 1: `settings` names `args`" + reserved_tail},
      {with_judges(10, "{bridlewick_config: j, settings: {stream: false}}"),
       "member \"w\": judge entry 1: `settings` names `stream`" + reserved_tail},
      {with_judges(10,
                   "[{bridlewick_config: j, settings: {stream: false}}, {bridlewick_config: k}]"),
       ""},
      {with_judges(9, "{command: [x]}", ", judge_settings: {temperature: 1}"),
       "member \"w\" uses vantorel `judge_settings` or a judge's `settings`, which requires "
       "graph schema version 10"},
      {with_judges(9, "{command: [x], settings: {a: 1}}"),
       "member \"w\" uses vantorel `judge_settings` or a judge's `settings`, which requires "
       "graph schema version 10"},
      {with_judges(9, "{command: [x]}", ", judge_settings: {}"), ""},
      {with_judges(10, "{command: [x]}", ", judge_settings: {skill: s, bin: b}"),
       "member \"w\": `judge_settings` names `bin`, which is tessaloom's to compose into the "
       "provider block — the member's own `agent:` and `judge:` in the graph decide it"},
      {with_judges(1, "{command: []}"), "member \"w\": judge entry 1: " + command_needed},
      {with_judges(1, "[{command: [x]}, {command: [' ', y]}]"),
       "member \"w\": judge entry 2: " + command_needed},
      {with_judges(1, "{command: [x, \"a\\0b\"]}"),
       "member \"w\": judge entry 1: \"a\\0b\" carries a NUL, which no argument can — this is "
       "an argv handed straight to a process"},
      {with_judges(1, "{command: [x], label: Lint 1}"),
       "member \"w\": judge entry 1: label \"Lint 1\" — use letters, digits, hyphens, and "
       "underscores; a label names this judge on every surface and, for a harness judge, the "
       "config file this run writes for it"},
      {with_judges(1, "{command: [x], label: ''}"),
       "member \"w\": judge entry 1: label \"\" — use letters, digits, hyphens, and "
       "underscores; a label names this judge on every surface and, for a harness judge, the "
       "config file this run writes for it"},
      {with_judges(1, "{kind: llmlint, label: lint_1}"), ""},
  });
}

TEST(GraphValidation, Schedules) {
  // The ceiling is the largest u32, but `every` is typed as u64, so 4294967296 passes typing and
  // is refused only here.
  const std::string ceiling =
      " seconds is longer than any run this will ever pace — the ceiling is 4294967295";
  // A period of zero is refused, a `start_after` of zero is not. `start_after` needs version 4 on
  // its own, although a bridlewick `schedule` without it passes the version check at version 1.
  expect_cases({
      {single(1, ", schedule: {every: 0}"),
       "member \"w\": a schedule of every 0 seconds never stops firing"},
      {single(1, ", schedule: {every: 4294967296}"),
       "member \"w\": `every` of 4294967296" + ceiling},
      {single(4, ", schedule: {every: 5, start_after: 0}"), ""},
      {single(3, ", schedule: {every: 5, start_after: 10}"),
       "member \"w\" uses `schedule.start_after`, which requires graph schema version 4"},
      {single(4, ", schedule: {every: 5, start_after: 4294967296}"),
       "member \"w\": `start_after` of 4294967296" + ceiling},
      {judged(9, ", schedule: {every: 0}"),
       "member \"w\": a schedule of every 0 seconds never stops firing"},
  });
}

TEST(GraphValidation, PreTurn) {
  const auto pre = [](int version, std::string_view list) {
    return single(version, ", pre_turn: " + std::string(list));
  };
  // Each entry is in sequence form: the inner list is the entry's first field, `command`. Five is
  // one over the ceiling of 4, and at version 6 the same list reports the version, so that check
  // comes before the count.
  const std::string five = "[[[a]], [[b]], [[c]], [[d]], [[e]]]";
  // Entries are numbered from 0 here, while judges are numbered from 1. The name offered in place
  // of a bad label is the first element of the command, `git` for `[git, log]`. The upper timeout
  // bound is inclusive: 300 passes and 301 fails, and 0 is refused rather than read as no limit.
  // An empty list passes at version 1, as it does not count as using `pre_turn`.
  expect_cases({
      {pre(1, "[]"), ""},
      {pre(6, five),
       "member \"w\" uses bridlewick `pre_turn`, which requires graph schema version 7"},
      {pre(7, five),
       "member \"w\": `pre_turn` declares 5 commands, and every turn waits on all of them and "
       "carries all of their output — the ceiling is 4"},
      {pre(7, "[{command: []}]"),
       "member \"w\": `pre_turn[0]`: `command` is the program this view runs, and an empty one "
       "names none — it is an argv this run spawns directly, so the program is its first element"},
      {pre(7, "[[[git]], {command: [' ']}]"),
       "member \"w\": `pre_turn[1]`: `command` is the program this view runs, and an empty one "
       "names none — it is an argv this run spawns directly, so the program is its first element"},
      {pre(7, "[{command: [git, \"x\\0y\"]}]"),
       "member \"w\": `pre_turn[0]`: \"x\\0y\" carries a NUL, which no argument can — this is "
       "an argv handed straight to a process"},
      {pre(7, "[{command: [git, log], label: \"a\\tb\"}]"),
       "member \"w\": `pre_turn[0]`: `label` \"a\\tb\" is what this view is called in the "
       "turn's context, so it cannot be blank or carry a control character — omit it to be "
       "called \"git\""},
      {pre(7, "[{command: [git], label: ' '}]"),
       "member \"w\": `pre_turn[0]`: `label` \" \" is what this view is called in the turn's "
       "context, so it cannot be blank or carry a control character — omit it to be called "
       "\"git\""},
      {pre(7, "[{command: [git], timeout: 0}]"),
       "member \"w\": `pre_turn[0]`: `timeout` of 0 seconds is not a bound this view can run "
       "under — it is between 1 and 300, and omitting it is 30"},
      {pre(7, "[{command: [git], timeout: 300}]"), ""},
      {pre(7, "[{command: [git], timeout: 301}]"),
       "member \"w\": `pre_turn[0]`: `timeout` of 301 seconds is not a bound this view can run "
       "under — it is between 1 and 300, and omitting it is 30"},
  });
}

// check_member_name returns the name itself when it is allowed. It asks for the same characters as
// a graph's member names, but its message is a different one, so the two wordings have to be kept
// up separately.
TEST(GraphValidation, MemberArgument) {
  EXPECT_EQ(check_member_name("a-b_1").value(), "a-b_1");
  for (const std::string_view bad : {"../x", "", "a b"}) {
    auto checked = check_member_name(bad);
    // Ends the test on an accepted name, since the next line reads the error.
    ASSERT_FALSE(checked.has_value()) << bad;
    EXPECT_EQ(std::get<ConfigError>(checked.error().error).text,
              "member " + base::quote_debug_text(bad) +
                  ": a member name is letters, digits, hyphens, and underscores — this one would "
                  "name a path outside the run's own directory");
  }
}

}  // namespace
