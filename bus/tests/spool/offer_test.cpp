/*
 * Checks both ends of an exchange: reading an offer's JSON text into its kind and message, and
 * writing an answer as JSON. Reading is strict about the three outer keys but not about keys
 * inside the message, and a refused offer yields one reason, compared word for word. The last
 * cases cover what unserializable_reason says about values that JSON cannot carry.
 */
#include "bus/spool/offer.hpp"
#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere {
namespace {

TEST(ReadOffer, ReadsTheThreeKeysInAnyOrder) {
  auto offer = read_offer(
      "\n {\"message\": {\"text\": \"hi\", \"text\": \"later\"}, \"schema\": \"agent.note@1\", "
      "\"schema_version\": 1}\r\n\t ");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->schema, (DocumentKind{"agent", "note", 1}));
  // Inside the message a repeated key keeps its later value: the message is the host's to read.
  EXPECT_EQ(offer->message, base::Json::parse(R"({"text":"later"})"));

  // A null message counts as present; only leaving the key out makes it a missing field.
  auto null_message = read_offer(R"({"schema_version":1,"schema":"a.b@2","message":null})");
  ASSERT_TRUE(null_message);
  EXPECT_TRUE(null_message->message.is_null());
}

TEST(ReadOffer, RefusesWithTheReasonOfTheFirstFault) {
  // The word `none` covers every version here that is not a non-negative integer: absent, 1.0, -1,
  // the string "1", or a document that is no object at all. An integer as large as 2^64 - 1 is
  // still quoted as itself.
  const char* none = "it declares schema_version none, and this build reads 1";
  // A repeated version is refused as a duplicate even though its first value, 2, would fail the
  // gate. Columns count from 1 and start over on a new line: in `{"schema_version":1} x` the
  // object fills columns 1 to 20, so the stray `x` stands at 22.
  const struct {
    const char* text;
    std::string reason;
  } cases[] = {
      {R"({"schema_version":2,"schema":"agent.note@1","message":1})",
       "it declares schema_version 2, and this build reads 1"},
      {R"({"schema_version":18446744073709551615,"schema":"a.b@1","message":1})",
       "it declares schema_version 18446744073709551615, and this build reads 1"},
      {R"({"schema":"agent.note@1","message":1})", none},
      {R"({"schema_version":1.0,"schema":"agent.note@1","message":1})", none},
      {R"({"schema_version":-1,"schema":"agent.note@1","message":1})", none},
      {R"({"schema_version":"1","schema":"agent.note@1","message":1})", none},
      {R"([1,"agent.note@1",{}])", none},
      {R"("text")", none},
      // The gate comes first: version 2 with an unknown key is refused for its version.
      {R"({"schema_version":2,"extra":1})", "it declares schema_version 2, and this build reads 1"},
      {R"({"schema_version":1,"schema":"agent.note@1","message":1,"extra":true})",
       "unknown field `extra`, expected one of `schema_version`, `schema`, `message`"},
      {R"({"schema_version":1,"schema":"agent.note@1","schema":"agent.note@1","message":1})",
       "duplicate field `schema`"},
      {R"({"schema_version":2,"schema_version":1,"schema":"a.b@1","message":1})",
       "duplicate field `schema_version`"},
      {R"({"schema_version":1,"message":1})", "missing field `schema`"},
      {R"({"schema_version":1,"schema":"agent.note@1"})", "missing field `message`"},
      {R"({"schema_version":1,"schema":"agent@1","message":1})",
       "agent@1 is not a schema id: it names no namespace; a schema id is "
       "<namespace>.<name>@<version>, e.g. billing.invoice@1"},
      {R"({"schema_version":1,"schema":7,"message":1})",
       "invalid type: integer `7`, expected a string"},
      // Keys are judged in the order they stand.
      {R"({"schema_version":1,"schema":"bad","other":1})",
       "bad is not a schema id: it names no version; a schema id is "
       "<namespace>.<name>@<version>, e.g. billing.invoice@1"},
      {"{\"schema_version\":1,\n\"schema\":}", "expected value at line 2 column 10"},
      {R"({"schema_version":1} x)", "trailing characters at line 1 column 22"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto offer = read_offer(c.text);
    ASSERT_FALSE(offer) << c.text;
    EXPECT_EQ(offer.error(), c.reason) << c.text;
  }
}

TEST(Answer, WritesEachVariantAndKnowsWhatCannotGoIntoOne) {
  EXPECT_EQ(base::to_compact_json(answer_to_json(Answer::disposition("queued"))),
            R"({"disposition":"queued"})");
  EXPECT_EQ(base::to_compact_json(answer_to_json(Answer::closed("done"))),
            R"({"closed":{"reason":"done"}})");
  EXPECT_EQ(base::to_compact_json(answer_to_json(Answer::refused("no"))),
            R"({"refused":{"reason":"no"}})");

  // An empty reason means the value can be written.
  EXPECT_EQ(unserializable_reason(base::Json::parse(R"({"a":[1,2.5,"é",null]})")), "");
  // The receiver tests expect this same text inside the refusal written for a disposition holding
  // 0xFF, so its wording reaches the offerer.
  EXPECT_EQ(unserializable_reason(base::Json::object({{"a", {1, "\xff"}}})),
            "a string is not valid UTF-8");
  // 0xC3 opens a two-byte sequence, and its second byte is absent.
  EXPECT_EQ(unserializable_reason(base::Json::object({{"\xc3", 1}})), "a key is not valid UTF-8");
  EXPECT_EQ(unserializable_reason(base::Json(std::nan(""))), "a number is not finite");
}

}  // namespace
}  // namespace quillmere
