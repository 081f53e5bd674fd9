/*
 * Checks how a JSON value is turned into the index of a word in a fixed word table, and which
 * shapes are refused.
 */
#include <gtest/gtest.h>

#include "driver/domain/turn/stored_record.hpp"
#include "driver/domain/turn/turn_outcome.hpp"

namespace bridlewick {
namespace {

TEST(JsonEnum, ReadsWordsAndSingleKeyMaps) {
  const struct {
    const char* json;
    bool optional;
    // The outer result says whether the value was accepted, the inner optional which word it was.
    // A null accepted as optional therefore gives ok with nullopt.
    std::optional<std::size_t> expected;  // nullopt with ok=false: refused
    bool ok;
  } cases[] = {
      {R"("ok")", false, 0, true},
      {R"({"ok":null})", false, 0, true},
      {R"("OK")", false, std::nullopt, false},
      {R"("spawn_error")", false, std::nullopt, false},
      {R"("spawn-error")", false, 4, true},
      {R"({"planned":true})", false, std::nullopt, false},
      {R"({"planned":{}})", false, std::nullopt, false},
      {R"({})", false, std::nullopt, false},
      {R"({"ok":null,"timeout":null})", false, std::nullopt, false},
      {"3", false, std::nullopt, false},
      {R"(["ok"])", false, std::nullopt, false},
      {"null", false, std::nullopt, false},
      {"null", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The index is the word's place in the table: "ok" gives 0 and "spawn-error" gives 4, while
    // case and hyphens must match exactly.
    auto read = deserialize_json_enum(base::Json::parse(c.json), kTurnStatusWords, c.optional);
    ASSERT_EQ(read.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*read, c.expected) << c.json;
    }
  }

  // Each table has its own spelling: this one takes the underscore form only, and being optional
  // does not excuse an unknown word.
  EXPECT_FALSE(deserialize_json_enum(base::Json("rate-limit"), kFailureKindWords, true));
  EXPECT_EQ(*deserialize_json_enum(base::Json("rate_limit"), kFailureKindWords, true),
            std::optional<std::size_t>(1));
  EXPECT_EQ(*deserialize_json_enum(base::Json("none"), kWorkDoneWords, true),
            std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace bridlewick
