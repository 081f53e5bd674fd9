/*
 * Pins the exact JSON text of an event line, the conversion of labels to and from JSON, and the
 * names of the event kinds. The line tests fill an envelope, write it and compare text, so a
 * change in key order, spacing or escaping fails them. The label tests build a JSON value from
 * labels and read it back, and for one case check that the direct string writer gives the same
 * text.
 */
#include "app/event/envelope.hpp"

#include <gtest/gtest.h>

#include "app/event/labels.hpp"
#include "base/json/json.hpp"

namespace tessaloom {
namespace {

using base::Json;

// Leaves phase, labels, payload and artifacts unset. An unset phase vanishes from the written
// line, while the other three still appear as `{}` or `[]`.
Envelope sample() {
  Envelope e;
  e.ts = "2026-01-02T03:04:05.678Z";
  e.stream = "demo-1-2";
  e.seq = 7;
  e.source = "loomweave";
  e.kind = "turn-activity";
  return e;
}

TEST(EnvelopeLine, KeysInFixedOrderAndEmptyParts) {
  EXPECT_EQ(write_envelope_line(sample()),
            "{\"v\":1,\"ts\":\"2026-01-02T03:04:05.678Z\",\"stream\":\"demo-1-2\",\"seq\":7,"
            "\"source\":\"loomweave\",\"kind\":\"turn-activity\",\"labels\":{},\"payload\":{},"
            "\"artifacts\":[]}\n");

  Envelope e = sample();
  e.phase = "build";
  e.labels.run_id = "r";
  // Zero counts as set, so the line must carry `"round":0`.
  e.labels.round = 0;
  e.labels.member = "m";
  e.labels.set_extra("team", "blue");
  e.labels.set_extra("session", "r.m");
  // The keys `z`, `a`, `f` must come out in this insertion order; a JSON type that sorts its keys
  // would fail here.
  e.payload = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"f", 2.5}};
  e.artifacts = {{"report-r", "report", 12}};
  EXPECT_EQ(write_envelope_line(e),
            "{\"v\":1,\"ts\":\"2026-01-02T03:04:05.678Z\",\"stream\":\"demo-1-2\",\"seq\":7,"
            "\"source\":\"loomweave\",\"kind\":\"turn-activity\",\"phase\":\"build\","
            "\"labels\":{\"run_id\":\"r\",\"round\":0,\"member\":\"m\",\"team\":\"blue\","
            "\"session\":\"r.m\"},\"payload\":{\"z\":1,\"a\":{\"y\":true,\"b\":null},\"f\":2.5},"
            "\"artifacts\":[{\"id\":\"report-r\",\"kind\":\"report\",\"bytes\":12}]}\n");
}

TEST(EnvelopeLine, EscapesStringsAndKeepsNonAsciiBytes) {
  Envelope e = sample();
  // The space after `\x1f` ends the hex escape; without it the `c`, `a` and `f` of the next word
  // would be read as more hex digits.
  e.payload = {{"text", "a\"b\\c\nd\te\b\f\r\x01\x1f caf\xC3\xA9 /"}, {"bad", "x\xFFy"}};
  const std::string line = write_envelope_line(e);
  EXPECT_NE(line.find(R"("text":"a\"b\\c\nd\te\b\f\r\u0001\u001f café /")"), std::string::npos)
      << line;
  // The lone byte FF is not valid UTF-8 and is written as U+FFFD, the bytes EF BF BD. That loses
  // the original byte, so the read-back below compares `text` and not `bad`.
  EXPECT_NE(line.find("\"bad\":\"x\xEF\xBF\xBDy\""), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // The line reads back as the same JSON.
  const Json back = Json::parse(line);
  EXPECT_EQ(back["payload"]["text"], e.payload["text"]);
}

TEST(Labels, JsonFormOrderAndReadBack) {
  Labels labels;
  labels.set_extra("team", "t");
  labels.member = "m";
  labels.run_id = "r";
  labels.set_extra("session", "s");
  labels.set_extra("team", "t2");  // keeps its place
  EXPECT_EQ(base::to_compact_json(labels_to_value(labels)),
            R"({"run_id":"r","member":"m","team":"t2","session":"s"})");

  // An extra entry named like a present named label replaces its value in place.
  Labels shadow;
  shadow.run_id = "r";
  shadow.node = "n";
  shadow.set_extra("node", "edge");
  EXPECT_EQ(base::to_compact_json(labels_to_value(shadow)), R"({"run_id":"r","node":"edge"})");
  std::string written;
  write_labels_json(written, shadow);
  EXPECT_EQ(written, R"({"run_id":"r","node":"edge"})");

  auto read = labels_from_value(Json{{"run_id", "r"}, {"node", "n"}, {"x", 3}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_id, "r");
  EXPECT_EQ(read->node, "n");
  ASSERT_EQ(read->extra.size(), 1u);
  EXPECT_EQ(read->extra[0].first, "x");

  EXPECT_FALSE(labels_from_value(Json{{"round", "3"}}));
  EXPECT_FALSE(labels_from_value(Json{{"round", -1}}));
  EXPECT_FALSE(labels_from_value(Json{{"member", 5}}));
  EXPECT_FALSE(labels_from_value(Json::array()));
  // A null round reads as an absent one, whereas a string or a negative number refuses the whole
  // value.
  auto null_round = labels_from_value(Json{{"round", nullptr}});
  ASSERT_TRUE(null_round);
  EXPECT_EQ(*null_round, Labels{});
  EXPECT_EQ(labels_from_value(labels_to_value(labels)).value(), labels);
}

TEST(EventKind, NamesParseBackExactly) {
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    const auto kind = static_cast<EventKind>(i);
    EXPECT_EQ(parse_event_kind(event_kind_name(kind)), kind);
  }
  EXPECT_EQ(parse_event_kind("turn-started"), EventKind::TurnStarted);
  // Pins the number behind the name: a kind inserted before this one in the enum would shift it.
  EXPECT_EQ(static_cast<int>(*parse_event_kind("turn-started")), 3);
  for (const char* bad : {"Turn-Started", "turn_started", "", " turn-started"}) {
    EXPECT_FALSE(parse_event_kind(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaloom
