/*
 * Checks how a graph's members are ordered into start waves, which graphs are refused because they
 * could never start or would settle too early, and which members count as background or deferred.
 * `graph_of` builds each graph from a format version and short member snippets. The version
 * matters as much as the members, since the same schedule can be accepted under one version and
 * refused under another.
 */
#include "app/graph/start_plan.hpp"

#include <gtest/gtest.h>

#include "app/graph/member_liveness.hpp"
#include "app/tests/graph/graph_test_support.hpp"

namespace {

using graph_test::typed;
using namespace tessaloom;

// A graph of single-agent members, each given as "name: {extra keys}".
GraphConfig graph_of(int version, std::vector<std::pair<std::string, std::string>> members) {
  std::string text = "version: " + std::to_string(version) + "\nname: g\nmembers:\n";
  for (const auto& [name, extra] : members) {
    // The comma is added only when there are extra keys. Members keep the order given, which lets
    // tests declare a dependent before what it depends on.
    text += "  " + name + ": {kind: bridlewick, bridlewick_config: c" +
            (extra.empty() ? "" : ", " + extra) + "}\n";
  }
  return typed(text);
}

using Waves = std::vector<std::vector<std::string>>;

// A member starts in the first wave after all its dependencies: `d` waits for `b` and `c`, and a
// chain declared backwards still comes out as `a`, `b`, `c`. Naming `a` twice in `deps` counts
// once, so `b` still gets its turn in the second wave.
TEST(StartPlan, Waves) {
  EXPECT_EQ(plan_start_waves(graph_of(1, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", "deps: [c, b]"}}))
                .value()
                .waves,
            (Waves{{"a", "b", "c"}, {"d"}}));
  EXPECT_EQ(plan_start_waves(graph_of(1, {{"c", "deps: [b]"}, {"b", "deps: [a]"}, {"a", ""}}))
                .value()
                .waves,
            (Waves{{"a"}, {"b"}, {"c"}}));
  EXPECT_EQ(plan_start_waves(graph_of(1, {{"a", ""}, {"b", "deps: [a, a]"}})).value().waves,
            (Waves{{"a"}, {"b"}}));
  EXPECT_TRUE(plan_start_waves(GraphConfig{}).value().waves.empty());
}

TEST(StartPlan, Refusals) {
  struct Case {
    GraphConfig graph;
    std::string expected;
  };
  // The wording expected for versions 5 and 7. The names of the deferred members go between this
  // text and its tail, and version 8 has a pair of its own.
  const std::string v7 =
      "every member of this graph is scheduled or descends from one, so the run quiesces as soon "
      "as its clocks tick and a deferred first turn (";
  const std::string v7_tail =
      ") never comes due; give each of them `start_after: 0`, or a member outside the schedules "
      "for them to pace";
  const std::string v8 =
      "nothing holds this run open — no member is foreground and either scheduled or able to "
      "take a turn in the initial waves — so it settles as soon as those waves are done and a "
      "deferred first turn (";
  const std::string v8_tail =
      ") never comes due; declare `background: false` on one of them, give each of them "
      "`start_after: 0`, or add a foreground member for them to pace";
  // Reports go by member name, not by declaration: `a` is named for its missing dependency
  // although `b` comes first. The cycle message also lists `c`, which only waits on the cycle, but
  // not the independent `d`. In version 8 an unscheduled `b` behind a deferred `a` cannot hold the
  // run open, as it has no turn in the initial waves. A `start_after` of 1 is still deferred.
  const std::vector<Case> cases = {
      {graph_of(1, {{"b", "deps: [zz, a]"}, {"a", "deps: [yy]"}}),
       "member a depends on yy, which this graph has no member called"},
      {graph_of(1, {{"a", "deps: [a]"}}),
       "the `deps` of a form a cycle, so none of them can ever start"},
      {graph_of(1, {{"a", "deps: [b]"}, {"b", "deps: [a]"}, {"c", "deps: [a]"}, {"d", ""}}),
       "the `deps` of a, b, c form a cycle, so none of them can ever start"},
      {graph_of(8, {{"a", "schedule: {every: 60}"}}), v8 + "a" + v8_tail},
      {graph_of(5, {{"a", "schedule: {every: 60}"}}), v7 + "a" + v7_tail},
      {graph_of(7, {{"a", "schedule: {every: 60}"}, {"b", "deps: [a]"}}), v7 + "a" + v7_tail},
      {graph_of(8, {{"a", "schedule: {every: 60}"}, {"b", "deps: [a]"}}), v8 + "a" + v8_tail},
      {graph_of(8, {{"b", "schedule: {every: 9}"}, {"a", "schedule: {every: 9, start_after: 1}"}}),
       v8 + "a, b" + v8_tail},
  };
  for (const auto& c : cases) {
    auto plan = plan_start_waves(c.graph);
    // Must be an ASSERT, because reading `error()` from a plan that succeeded is undefined. It
    // also ends the test at the first graph wrongly accepted.
    ASSERT_FALSE(plan.has_value()) << c.expected;
    EXPECT_EQ(plan.error(), c.expected);
  }
}

TEST(StartPlan, AcceptedLiveness) {
  // Close relatives of the refused graphs, each with one thing changed: a foreground clock, a
  // first turn at once through `start_after: 0`, version 3, where a schedule defers nothing, or an
  // unscheduled member `b` beside the clock.
  for (const auto& graph : {
           graph_of(8, {{"a", "schedule: {every: 60}, background: false"}}),
           graph_of(8, {{"a", "schedule: {every: 60, start_after: 0}"}}),
           graph_of(3, {{"a", "schedule: {every: 60}"}}),
           graph_of(8, {{"a", "schedule: {every: 60}"}, {"b", ""}}),
           graph_of(1, {{"a", ""}}),
       }) {
    auto plan = plan_start_waves(graph);
    // The streamed `error()` is evaluated only when the expectation fails, so it is not read from
    // a valid plan.
    EXPECT_TRUE(plan.has_value()) << plan.error();
  }
}

TEST(MemberLiveness, BackgroundByGeneration) {
  // In version 7 a member is background when it is scheduled or when all its dependencies are
  // background. `c` also depends on the foreground `d`, so it stays foreground. An unknown name
  // gives false.
  const auto v7 = graph_of(
      7, {{"a", "schedule: {every: 5}"}, {"b", "deps: [a]"}, {"c", "deps: [a, d]"}, {"d", ""}});
  EXPECT_TRUE(is_background_member(v7, "a"));
  EXPECT_TRUE(is_background_member(v7, "b"));
  EXPECT_FALSE(is_background_member(v7, "c"));
  EXPECT_FALSE(is_background_member(v7, "d"));
  EXPECT_FALSE(is_background_member(v7, "ghost"));

  // In version 8 background no longer passes down through `deps`, so `b` is foreground. A schedule
  // makes a member background unless its own `background` key says otherwise, as for `d`.
  const auto v8 = graph_of(8, {{"a", "schedule: {every: 5}"},
                               {"b", "deps: [a]"},
                               {"c", "background: true"},
                               {"d", "schedule: {every: 5}, background: false"}});
  EXPECT_TRUE(is_background_member(v8, "a"));
  EXPECT_FALSE(is_background_member(v8, "b"));
  EXPECT_TRUE(is_background_member(v8, "c"));
  EXPECT_FALSE(is_background_member(v8, "d"));
}

TEST(MemberLiveness, DeferredFollowsDependencies) {
  const auto graph = graph_of(4, {{"a", "schedule: {every: 5}"},
                                  {"b", "deps: [a]"},
                                  {"c", "deps: [b]"},
                                  {"d", "schedule: {every: 5, start_after: 0}"},
                                  {"e", ""}});
  std::map<std::string, bool, std::less<>> memo;
  // Asking about `c` walks through `b` to `a`, whose first turn is deferred, and leaves the
  // answers for both in the memo.
  EXPECT_TRUE(is_deferred_member(graph, "c", memo));
  EXPECT_EQ(memo.at("a"), true);
  EXPECT_EQ(memo.at("b"), true);
  EXPECT_FALSE(is_deferred_member(graph, "d", memo));
  EXPECT_FALSE(is_deferred_member(graph, "e", memo));
  const auto v3 = graph_of(3, {{"a", "schedule: {every: 5}"}});
  // The memo is keyed by member name alone, so another graph needs a fresh one: the first memo
  // already holds true for `a`, which is false in version 3.
  std::map<std::string, bool, std::less<>> memo3;
  EXPECT_FALSE(is_deferred_member(v3, "a", memo3));
}

}  // namespace
