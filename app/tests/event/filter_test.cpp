/*
 * Covers the life of an event filter: refusing matchers that could never match, printing a matcher
 * in compact form for those refusals, and deciding which events are kept. `check_event_filter`
 * looks at the filter alone, and `check_filter_reach` compares it with the members, personas and
 * labels of a graph or run. Both return nothing when content, or one message about the first
 * faulty matcher, with `include` searched before `exclude`. The decision tests feed lists of
 * events through a small helper and compare the names of those that remain.
 */
#include "app/event/filter.hpp"

#include <gtest/gtest.h>

#include "app/event/envelope.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using base::Json;

constexpr const char* kNoFieldMessage =
    "a matcher naming no field matches every event — name at least one of `source`, `kind`, "
    "`phase`, `run_id`, `node`, `step`, `member`, `persona`";

// Sets the kind and leaves the other fields unset, and an unset field asks nothing of an event. An
// empty string is different: it is set, and the checks refuse it.
EventMatcher kind_matcher(std::string kind) {
  EventMatcher m;
  m.kind = std::move(kind);
  return m;
}

EventMatcher member_matcher(std::string member) {
  EventMatcher m;
  m.fields.member = std::move(member);
  return m;
}

TEST(CheckEventFilter, NamesTheFirstFaultyMatcher) {
  // A filter without matchers is valid, while a matcher without fields is not.
  EXPECT_EQ(check_event_filter(Filter{}), std::nullopt);

  Filter nothing_named;
  nothing_named.include.push_back(EventMatcher{});
  EXPECT_EQ(check_event_filter(nothing_named), std::string("include[0] {}: ") + kNoFieldMessage);

  Filter blank_kind;
  // The first matcher is sound, so the message has to carry index 1 and not the first position in
  // the list.
  blank_kind.include = {kind_matcher("turn-*"), kind_matcher(" ")};
  EXPECT_EQ(check_event_filter(blank_kind),
            "include[1] {\"kind\":\" \"}: `kind` is empty, and nothing on the stream carries an "
            "empty kind — omit the field to leave it unasked");

  Filter blank_step;
  EventMatcher step;
  // Blank goes beyond ASCII: U+3000, the bytes E3 80 80, makes the field count as empty, and the
  // message still quotes it as given.
  step.fields.step = "\xE3\x80\x80";  // ideographic space only
  blank_step.exclude.push_back(step);
  EXPECT_EQ(check_event_filter(blank_step),
            "exclude[0] {\"step\":\"\xE3\x80\x80\"}: `step` is empty, and nothing on the stream "
            "carries an empty step — omit the field to leave it unasked");

  // Only the first failure is reported: include comes before exclude.
  Filter both;
  both.include.push_back(EventMatcher{});
  both.exclude.push_back(kind_matcher(""));
  EXPECT_EQ(check_event_filter(both), std::string("include[0] {}: ") + kNoFieldMessage);

  // Every event's source is this program's: any other, a blank one included, matches none.
  for (const char* other : {"", "elsewhere", "loomweave*"}) {
    SCOPED_TRACE(other);
    Filter other_source;
    EventMatcher source;
    source.source = other;
    other_source.exclude.push_back(source);
    const auto objection = check_event_filter(other_source);
    ASSERT_TRUE(objection.has_value());
    EXPECT_NE(objection->find("every event of this program has the `source` \"loomweave\""),
              std::string::npos)
        << *objection;
  }
  Filter our_source;
  EventMatcher ours;
  ours.source = "loomweave";
  our_source.include.push_back(ours);
  EXPECT_EQ(check_event_filter(our_source), std::nullopt);
}

// A kind pattern that no event kind fits is refused in either list: it would keep nothing as an
// include and drop nothing as an exclude.
TEST(CheckEventFilter, RefusesAKindPatternThatNoKindFits) {
  const std::string kinds =
      "the kinds are `graph-started`, `member-started`, `pre-turn-context`, `turn-started`, "
      "`turn-activity`, `turn-message`, `turn-completed`, `judge-decided`, `turn-interrupted`, "
      "`member-heartbeat`, `fallback-advanced`, `bridlewick-session`, `member-died`, "
      "`cron-fired`, `cron-reset`, `member-settled`, `graph-settled`";
  // A pattern passes if at least one kind fits it. `t*n*d` fits `turn-started`: `t`, then `ur`,
  // `n`, `-starte` and a final `d`. The same pattern stands in both lists and is still accepted,
  // so the check does not ask whether an exclude cancels an include.
  for (const char* fits : {"turn-*", "*", "*-settled", "graph-started", "*heartbeat", "t*n*d"}) {
    Filter filter;
    filter.include = {kind_matcher(fits)};
    filter.exclude = {kind_matcher(fits)};
    EXPECT_EQ(check_event_filter(filter), std::nullopt) << fits;
  }
  struct Case {
    std::string pattern;
    std::string shown;  // the pattern as the message quotes it
  };
  // A pattern has to cover the whole name. `*-started-*` fails because no kind has anything after
  // `-started`, although several end in it. The newline in the last pattern must appear escaped in
  // the message, which keeps the objection on one line.
  const Case unfit[] = {
      {"no-such-kind", "\"no-such-kind\""},
      {"Graph-Started", "\"Graph-Started\""},  // case counts
      {"graph_started", "\"graph_started\""},
      {" graph-started", "\" graph-started\""},  // blanks count
      {"tool-*", "\"tool-*\""},                  // a wildcard no kind fits
      {"*-started-*", "\"*-started-*\""},
      {"turn\n*", "\"turn\\n*\""},
  };
  for (const auto& c : unfit) {
    const std::string why =
        "no event kind matches `kind` " + c.shown + ", so this matcher matches no event — " + kinds;
    // Adding a member shows that a second, sound field does not rescue an unfit kind, and that the
    // message prints the whole matcher. The `*` matcher in front moves the fault to index 1.
    EventMatcher named = kind_matcher(c.pattern);
    named.fields.member = "a";
    Filter include;
    include.include = {kind_matcher("*"), named};
    // The expected text borrows `matcher_compact_form`, so this test does not pin the form itself;
    // the next one does, with literal strings.
    EXPECT_EQ(check_event_filter(include), "include[1] " + matcher_compact_form(named) + ": " + why)
        << c.pattern;
    Filter exclude;
    exclude.exclude = {kind_matcher(c.pattern)};
    EXPECT_EQ(check_event_filter(exclude),
              "exclude[0] " + matcher_compact_form(exclude.exclude[0]) + ": " + why)
        << c.pattern;
  }
}

TEST(CheckEventFilter, CompactFormKeepsFieldOrderAndEscapes) {
  // The fields are set in the reverse of the expected order, so the output order must come from
  // the writer and not from the assignments.
  EventMatcher m;
  m.fields.persona = "p";
  m.fields.phase = "ph";
  m.kind = "k\"\n\x01";
  m.source = "s";
  EXPECT_EQ(matcher_compact_form(m),
            R"({"source":"s","kind":"k\"\n\u0001","phase":"ph","persona":"p"})");
  EXPECT_EQ(matcher_compact_form(EventMatcher{}), "{}");
  // The dimensions cover `phase` and `persona` but neither `source` nor `kind`, which the matcher
  // holds beside them.
  EXPECT_EQ(base::to_compact_json(dimensions_to_value(m.fields)),
            R"({"phase":"ph","persona":"p"})");
}

// The two parts of an event that vary between these tests; `kept` supplies the source itself.
struct Event {
  EventKind kind;
  Json dims;
};

// Returns the names of the kept events in their input order, without merging equal ones, so two
// members starting a turn give `turn-started` twice.
std::vector<std::string> kept(const Filter& filter, const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (filter_keeps(filter, "loomweave", event_kind_name(e.kind), e.dims)) {
      out.emplace_back(event_kind_name(e.kind));
    }
  }
  return out;
}

TEST(EventMatches, KindPatternsSourcesAndDimensions) {
  const Json none = Json::object();
  std::vector<Event> all;
  // One event of each kind and no dimensions, made by casting the index, so the kinds must be
  // numbered from zero without gaps. Results come back in enum order, which the lists below rely
  // on.
  for (std::size_t i = 0; i < kEventKindCount; ++i)
    all.push_back({static_cast<EventKind>(i), none});

  Filter turns;
  turns.include = {kind_matcher("turn-*")};
  EXPECT_EQ(kept(turns, all),
            (std::vector<std::string>{"turn-started", "turn-activity", "turn-message",
                                      "turn-completed", "turn-interrupted"}));
  Filter settled;
  settled.include = {kind_matcher("*-settled")};
  EXPECT_EQ(kept(settled, all), (std::vector<std::string>{"member-settled", "graph-settled"}));
  Filter star;
  star.include = {kind_matcher("*")};
  EXPECT_EQ(kept(star, all).size(), kEventKindCount);
  // With no `include` at all everything is kept; an empty list does not mean that nothing is
  // wanted.
  EXPECT_EQ(kept(Filter{}, all).size(), kEventKindCount);

  // An `exclude` on its own starts from all events and takes away the ones it matches.
  Filter no_heartbeat;
  no_heartbeat.exclude = {kind_matcher("member-heartbeat")};
  EXPECT_EQ(kept(no_heartbeat, all).size(), kEventKindCount - 1);

  EventMatcher empty_source;
  // Set but empty still asks for a source equal to the empty string, so it matches nothing here;
  // an unset source would have let the event through.
  empty_source.source = "";
  EXPECT_FALSE(event_matches(empty_source, "loomweave", "graph-started", none));
  EventMatcher our_source;
  our_source.source = "loomweave";
  EXPECT_TRUE(event_matches(our_source, "loomweave", "graph-started", none));

  const Json member_a = {{"run_id", "r"}, {"member", "a"}};
  EXPECT_TRUE(event_matches(member_matcher("a"), "loomweave", "turn-started", member_a));
  EXPECT_FALSE(event_matches(member_matcher("A"), "loomweave", "turn-started", member_a));
  EXPECT_FALSE(event_matches(member_matcher("a"), "loomweave", "turn-started", none));
  // The label is the number 3 and the matcher asks for the string `3`; the value is not converted,
  // so they differ.
  EXPECT_FALSE(event_matches(member_matcher("3"), "loomweave", "x", Json{{"member", 3}}));

  EventMatcher phase;
  phase.fields.phase = "build";
  EXPECT_TRUE(event_matches(phase, "loomweave", "x", Json{{"phase", "build"}}));
}

TEST(FilterDecision, ExclusionWinsAndMatchersCombine) {
  const Json graph = {{"run_id", "r"}};
  const Json a = {{"run_id", "r"}, {"member", "a"}};
  const Json b = {{"run_id", "r"}, {"member", "b"}};
  // Events with the same kind but different members, and with the same member but different kinds,
  // so that each filter below gives its own result. The two graph events carry no member and
  // cannot meet a member matcher.
  const std::vector<Event> events = {
      {EventKind::GraphStarted, graph}, {EventKind::MemberStarted, a},
      {EventKind::TurnActivity, a},     {EventKind::TurnStarted, a},
      {EventKind::TurnStarted, b},      {EventKind::MemberSettled, b},
      {EventKind::GraphSettled, graph},
  };

  Filter member_a_without_activity;
  // Member `a` has three events. The include admits all of them, then the exclude removes
  // `turn-activity`, although the include matched it too.
  member_a_without_activity.include = {member_matcher("a")};
  member_a_without_activity.exclude = {kind_matcher("turn-activity")};
  EXPECT_EQ(kept(member_a_without_activity, events),
            (std::vector<std::string>{"member-started", "turn-started"}));

  Filter both_on_one;
  // Fields within one matcher must all hold: the `turn-started` of `b` fits the kind but not the
  // member, and the `member-started` of `a` the reverse.
  EventMatcher both = kind_matcher("turn-*");
  both.fields.member = "a";
  both_on_one.include = {both};
  EXPECT_EQ(kept(both_on_one, events), (std::vector<std::string>{"turn-activity", "turn-started"}));

  Filter union_of_two;
  // Matchers in a list are alternatives, so one is enough. `member-started` gets in through its
  // member and the `turn-started` of `b` through its kind, while `turn-activity` meets both and is
  // still kept once.
  union_of_two.include = {member_matcher("a"), kind_matcher("turn-*")};
  EXPECT_EQ(kept(union_of_two, events), (std::vector<std::string>{"member-started", "turn-activity",
                                                                  "turn-started", "turn-started"}));
}

// A matcher that can match no event of the run is refused, naming why: a member or persona the
// graph does not have, a label no event carries (only a run's `--label` stamps `phase`, `node`
// or `step`; without the run's labels any may), a run id, which a run makes when it starts. What
// every run carries passes.
TEST(CheckFilterReach, RefusesAMatcherNoEventOfTheRunCanMeet) {
  // Members, personas, then the labels given to the run. `node` appears twice so that the cases
  // can show which value counts.
  const FilterReach reach{
      {"a-1", "b"},
      {"reviewer"},
      std::vector<std::pair<std::string, std::string>>{{"node", "n1"}, {"node", "n2"}}};
  // Combines a sound kind with one field chosen by name. A key outside this list would set nothing
  // and leave a matcher on the kind alone, so a new case with another key needs a line here.
  const auto matcher = [](const std::string& key, const std::string& value) {
    EventMatcher m;
    m.kind = "turn-*";
    if (key == "phase") m.fields.phase = value;
    if (key == "run_id") m.fields.run_id = value;
    if (key == "node") m.fields.node = value;
    if (key == "step") m.fields.step = value;
    if (key == "member") m.fields.member = value;
    if (key == "persona") m.fields.persona = value;
    return m;
  };
  struct Case {
    std::string key;
    std::string value;
    // Empty means that the matcher must pass; otherwise the reason expected after the index and
    // the compact form.
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"member", "a-1", std::nullopt},
      {"member", "A-1",
       "no member of this graph is named \"A-1\", so this matcher matches no event — the members "
       "are `a-1`, `b`"},
      {"persona", "reviewer", std::nullopt},
      {"persona", "Reviewer",
       "no member of this graph runs under the persona \"Reviewer\", so this matcher matches no "
       "event — the personas are `reviewer`"},
      // The last `--label` of a key is the one every event carries.
      {"node", "n2", std::nullopt},
      {"node", "n1",
       "every event of this run carries `node` \"n2\" from its `--label`, so \"n1\" matches "
       "none and this matcher matches no event"},
      {"phase", "p",
       "no event of this program carries `phase`, so this matcher matches no event — only a "
       "`--label phase=...` of the run would stamp it on every event"},
      {"step", "s",
       "no event of this program carries `step`, so this matcher matches no event — only a "
       "`--label step=...` of the run would stamp it on every event"},
      {"run_id", "demo-1-2",
       "a run's id is made when the run starts, so no run this filter is given to has the "
       "`run_id` \"demo-1-2\" and this matcher matches no event"},
  };
  for (const Case& c : cases) {
    Filter filter;
    // Member `b` exists in the graph, so the first matcher passes and the objection must point to
    // `exclude[1]`.
    filter.exclude = {member_matcher("b"), matcher(c.key, c.value)};
    const auto objection = check_filter_reach(filter, reach);
    if (!c.why) {
      EXPECT_EQ(objection, std::nullopt) << c.key << "=" << c.value;
      continue;
    }
    EXPECT_EQ(objection,
              "exclude[1] {\"kind\":\"turn-*\",\"" + c.key + "\":\"" + c.value + "\"}: " + *c.why)
        << c.key << "=" << c.value;

    // Checked for any run of the graph, whose labels are not known, a label matcher may match
    // some run's events; every other objection stands.
    FilterReach any_run = reach;
    // Having no label list means that the labels are unknown, which differs from knowing that a
    // label is missing. With it gone, `node` = `n1` and `phase` = `p` pass, while an unknown
    // member, an unknown persona or a run id is refused with the same text as before.
    any_run.labels.reset();
    const bool label = c.key == "phase" || c.key == "node" || c.key == "step";
    EXPECT_EQ(check_filter_reach(filter, any_run), label ? std::nullopt : objection)
        << c.key << "=" << c.value;
  }

  // Without personas in the graph, any persona is refused; `include` is looked at first.
  Filter filter;
  // Both matchers are at fault, but the first call reports just the ghost member. Clearing
  // `include` afterwards brings the persona objection to light, worded differently because this
  // graph has no personas to list.
  filter.include = {member_matcher("ghost")};
  filter.exclude = {matcher("persona", "x")};
  EXPECT_EQ(check_filter_reach(filter, FilterReach{{"a"}, {}, {}}),
            "include[0] {\"member\":\"ghost\"}: no member of this graph is named \"ghost\", so "
            "this matcher matches no event — the members are `a`");
  filter.include.clear();
  EXPECT_EQ(check_filter_reach(filter, FilterReach{{"a"}, {}, {}}),
            "exclude[0] {\"kind\":\"turn-*\",\"persona\":\"x\"}: no member of this graph runs "
            "under a persona, so no event carries the `persona` \"x\" and this matcher matches no "
            "event");
  // With no matchers there is nothing to object to, even when the graph has no members.
  EXPECT_EQ(check_filter_reach(Filter{}, FilterReach{}), std::nullopt);
}

}  // namespace
}  // namespace tessaloom
