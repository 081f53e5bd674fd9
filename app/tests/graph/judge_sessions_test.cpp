/*
 * Checks that the turns of different parties in a graph never end up in one harness driver
 * session. Small helpers build graph text, `typed` turns it into a `GraphConfig`, and `refusal`
 * runs `check_judge_sessions` with a given environment and reduces the result to a text, empty
 * when the graph passes. One test looks at the driver names behind that check, a table covers
 * clashes and over-long names, and the last test makes the digest of a name fail.
 */
#include "app/graph/judge_sessions.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/tests/graph/graph_test_support.hpp"

namespace {

using graph_test::typed;
using namespace tessaloom;

// Its judge is a command, so among the pairs below it clashes through its worker's `-skill`
// session.
constexpr std::string_view kCommandJudged =
    "{kind: vantorel, base_config: b, agent: {bridlewick_config: a}, mode: auto, "
    "judge: {command: [x]}}";
constexpr std::string_view kHarnessJudged =
    "{kind: vantorel, base_config: b, agent: {bridlewick_config: a}, mode: auto, "
    "judge: {bridlewick_config: j}}";
// Not a judge member, so VANTOREL_SESSION does not name its session. Paired with a judged member
// under that variable, it passes.
constexpr std::string_view kHarnessMember = "{kind: bridlewick, bridlewick_config: w}";

// Names are put in single quotes so that YAML takes them as strings; a name containing a quote
// would break the text. The members are written in the order given.
std::string members_graph(const std::vector<std::pair<std::string, std::string_view>>& members) {
  std::string text = "version: 10\nname: g\nmembers:\n";
  for (const auto& [name, member] : members) {
    text += "  '" + name + "': " + std::string(member) + "\n";
  }
  return text;
}

// `members_graph` takes views, so the string returned here must still be alive during that call.
// Nesting the call inside its argument list does that, and the text is copied before the temporary
// goes.
std::string panel(std::string_view judges) {
  return "{kind: vantorel, base_config: b, agent: {bridlewick_config: a}, mode: auto, judge: " +
         std::string(judges) + "}";
}

// An empty result means the graph passed. An error of another kind fails the expectation and then
// makes `std::get` throw, since only `ConfigError` is read here.
std::string refusal(const std::string& graph, const EnvView& env = {}) {
  auto checked = check_judge_sessions(typed(graph), env);
  if (checked) return {};
  EXPECT_TRUE(checked.error().is_config());
  return std::get<ConfigError>(checked.error().error).text;
}

TEST(JudgeSessions, TheNamesOfAMembersDriverTurns) {
  const GraphConfig graph = typed(members_graph(
      {{"m", kHarnessJudged},
       {"p",
        panel("[{bridlewick_config: j}, {command: [x]}, {bridlewick_config: k, label: Rev}]")}}));
  const auto names_of = [&](const std::string& member) {
    std::vector<std::string> out;
    // With the base name "S", each name is "S" plus the turn's suffix. A sole judge adds nothing
    // more, while in a panel the label follows, or `bridlewick` for the judge without one. The
    // command judge yields no names but still counts as an entry, so `Rev` is judge entry 3.
    for (const auto& used :
         judge_driver_names(std::get<VantorelMember>(graph.members.at(member)), "S")) {
      out.push_back(used.name + (used.session ? " (session)" : "") + " " + used.owner);
    }
    return out;
  };
  EXPECT_EQ(names_of("m"), (std::vector<std::string>{
                               "S-skill (session) the worker", "S-user (session) judge entry 1",
                               "S-judge judge entry 1", "S-assess judge entry 1"}));
  EXPECT_EQ(names_of("p"), (std::vector<std::string>{
                               "S-skill (session) the worker",
                               "S-user-bridlewick (session) judge entry 1",
                               "S-judge-bridlewick judge entry 1",
                               "S-assess-bridlewick judge entry 1",
                               "S-user-Rev (session) judge entry 3",
                               "S-judge-Rev judge entry 3",
                               "S-assess-Rev judge entry 3",
                           }));
}

// Two members, or two harness judges of one member, never continue one driver session: neither
// under a name the driver folds to one, nor under VANTOREL_SESSION, which names every judge
// member's session.
TEST(JudgeSessions, NoTwoTurnsOfDifferentPartiesShareASession) {
  // `fold` fills the two `{}` in order: the first replacement removes the first pair, so the
  // second search finds the other one. The arguments must not contain `{}` themselves. For members
  // `a-b` and `a_b`, both names fold to the ending `a-b-skill`, while the message shows them as
  // they were before folding.
  const std::string folded =
      " would continue one driver session: {} and {} are one name to the harness driver, which "
      "keeps a session under its name in lower case with each run of other characters one `-`, "
      "so one's turns would resume the other's conversation — ";
  const auto fold = [&](const std::string& whose, const std::string& a, const std::string& b,
                        const std::string& remedy) {
    std::string text = whose + folded + remedy;
    text.replace(text.find("{}"), 2, a);
    text.replace(text.find("{}"), 2, b);
    return text;
  };
  // The clash is reported on the worker's session, "shared" plus "-skill", which both members have
  // whatever kind of judge they use.
  const std::string shared =
      "members \"one\" and \"two\" would continue one driver session, \"shared-skill\": "
      "VANTOREL_SESSION (\"shared\") names the session of every judge member of the run, so one "
      "member's turns would resume the other's conversation — set it only for a graph with one "
      "judge member, or leave it unset so that each member's session is its own (\"<run "
      "id>-<member>\")";
  const EnvView session{{"VANTOREL_SESSION", "shared"}};
  // An empty `expected` marks a graph that must pass. Setting VANTOREL_SESSION to an empty string
  // counts as leaving it unset. Labels `Rev` and `rev2` stay apart because folding changes case
  // but keeps the digit. For the length limit, 213 letters make a file name of up to 255 bytes,
  // which still fits, and 214 make 256. "S " with 212 letters folds to "s-" with 212, which is
  // again 214.
  const struct {
    std::string graph;
    EnvView env;
    std::string expected;
  } cases[] = {
      {members_graph({{"one", kCommandJudged}, {"two", kHarnessJudged}}), {}, ""},
      {members_graph({{"one", kCommandJudged}, {"two", kHarnessJudged}}), session, shared},
      {members_graph({{"one", kCommandJudged}, {"two", kHarnessMember}}), session, ""},
      {members_graph({{"one", kCommandJudged}, {"two", kCommandJudged}}),
       EnvView{{"VANTOREL_SESSION", ""}}, ""},
      {members_graph({{"Tidy", kCommandJudged}, {"tidy", kCommandJudged}}),
       {},
       fold("members \"Tidy\" and \"tidy\"", "\"<run id>-Tidy-skill\"", "\"<run id>-tidy-skill\"",
            "rename one of the members")},
      {members_graph({{"a-b", kCommandJudged}, {"a_b", kCommandJudged}}),
       {},
       fold("members \"a-b\" and \"a_b\"", "\"<run id>-a-b-skill\"", "\"<run id>-a_b-skill\"",
            "rename one of the members")},
      // A panel judge labelled "skill" decides under "<run id>-a-user-skill", the session of
      // member "a-user"'s worker.
      {members_graph({{"a", panel("[{bridlewick_config: j, label: skill}, {command: [x]}]")},
                      {"a-user", kCommandJudged}}),
       {},
       fold("members \"a\" and \"a-user\"", "\"<run id>-a-user-skill\"",
            "\"<run id>-a-user-skill\"", "rename one of the members")},
      {members_graph({{"m", panel("[{bridlewick_config: j, label: Rev}, {bridlewick_config: k, "
                                  "label: rev}]")}}),
       {},
       fold("member \"m\": judge entry 1 and judge entry 2", "\"<run id>-m-user-Rev\"",
            "\"<run id>-m-user-rev\"", "give one of the judges another `label`")},
      {members_graph({{"m", panel("[{bridlewick_config: j, label: Rev}, {bridlewick_config: k, "
                                  "label: rev2}]")}}),
       {},
       ""},
      // The longest history name leaves room for the driver's "-<n>" of a later turn in the same
      // second, and it is the name's slug that is filed.
      {members_graph({{"one", kHarnessJudged}}),
       EnvView{{"VANTOREL_SESSION", std::string(213, 's')}}, ""},
      {members_graph({{"one", kHarnessJudged}}),
       EnvView{{"VANTOREL_SESSION", std::string(214, 's')}},
       "VANTOREL_SESSION \"" + std::string(214, 's') +
           "\": the harness driver files member \"one\"'s turns in its history as \"" +
           std::string(214, 's') +
           "-assess-<stamp>-<pid>[-<n>].jsonl\", which makes a file name of up to 256 bytes, more "
           "than the 255 a file name holds — shorten it"},
      {members_graph({{"one", kHarnessJudged}}),
       EnvView{{"VANTOREL_SESSION", "S " + std::string(212, 's')}},
       "VANTOREL_SESSION \"S " + std::string(212, 's') +
           "\": the harness driver files member \"one\"'s turns in its history as \"s-" +
           std::string(212, 's') +
           "-assess-<stamp>-<pid>[-<n>].jsonl\", which makes a file name of up to 256 bytes, more "
           "than the 255 a file name holds — shorten it"},
  };
  // The graph text is printed on a mismatch because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.graph, c.env), c.expected) << c.graph;
}

// A session named beyond ASCII takes a digest to be told from others; when it fails, the check
// refuses the graph naming the member, the session and the cause, rather than passing it untold.
TEST(JudgeSessions, ASessionWhoseDigestFailsIsRefusedNamingItsMember) {
  const std::string name = "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82";  // "тест"
  ::setenv("TESSALOOM_TEST_FAIL_DIGEST", name.c_str(), 1);
  // The switch that makes the digest fail is set in the process environment, while the session
  // name travels in the `EnvView`. It is unset right after this call so that later tests in the
  // same process compute digests normally.
  const std::string refused =
      refusal(members_graph({{"one", kCommandJudged}}), EnvView{{"VANTOREL_SESSION", name}});
  ::unsetenv("TESSALOOM_TEST_FAIL_DIGEST");
  EXPECT_EQ(refused, "member \"one\": the driver session \"" + name +
                         "-skill\" of the worker cannot be named: the SHA-256 digest failed: "
                         "libcrypto is out of memory");
}

}  // namespace
