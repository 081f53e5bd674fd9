/*
 * Pins the exact wording of the refusal texts used when a record is read, comparing whole strings.
 * Value descriptions and lists of allowed names are checked alone first, then inside the finished
 * messages that embed them, so a change in either helper shows up in both places. The tests share
 * no state and may run in any order.
 */
#include "base/record/record_messages.hpp"
#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace base {
namespace {

TEST(RecordMessagesTest, DescribesEveryKindOfValue) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5u), "integer `5`"},
      {Json(-3), "integer `-3`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(3.0), "floating point `3.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(0.1), "floating point `0.1`"},
      {Json("x"), "string \"x\""},
      {Json(""), "string \"\""},
      {Json("say \"hi\"\\now"), "string \"say \\\"hi\\\"\\\\now\""},
      {Json("a\tb\rc\nd"), "string \"a\\tb\\rc\\nd\""},
      {Json(std::string("nul\0x\x01\x7f", 7)), "string \"nul\\0x\\u{1}\\u{7f}\""},
      {Json("caf\xC3\xA9"), "string \"caf\xC3\xA9\""},
      {Json::array({1, 2}), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, description] : cases) {
    EXPECT_EQ(describe_value(value), description) << to_compact_json(value);
  }
  // JSON text has no spelling for infinity or NaN, so these are passed to describe_float directly.
  EXPECT_EQ(describe_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(describe_float(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(describe_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(RecordMessagesTest, ListsNamesInTheirThreeForms) {
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  // The number of names picks the form: none, one, two joined by `or`, then `one of` with commas.
  EXPECT_EQ(list_names(std::span(three).first(0)), "there are no fields");
  EXPECT_EQ(list_names(std::span(three).first(1)), "`a`");
  EXPECT_EQ(list_names(std::span(three).first(2)), "`a` or `b`");
  EXPECT_EQ(list_names(three), "one of `a`, `b`, `c`");
  // The plain form drops the backticks and keeps `one of` even for two names.
  EXPECT_EQ(list_names_plain(std::span(three).first(2)), "one of a, b");
  EXPECT_EQ(list_names_plain(three), "one of a, b, c");
}

TEST(RecordMessagesTest, BuildsTheTypingMessages) {
  const std::array<std::string_view, 2> two = {"include", "exclude"};
  EXPECT_EQ(missing_field_message("version"), "missing field `version`");
  EXPECT_EQ(duplicate_field_message("kind"), "duplicate field `kind`");
  EXPECT_EQ(unknown_field_message("filter", two),
            "unknown field `filter`, expected `include` or `exclude`");
  // With no allowed names the word `expected` goes too, since the list text stands as a clause of
  // its own.
  EXPECT_EQ(unknown_field_message("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(
      unknown_variant_message("worker", std::array<std::string_view, 2>{"vantorel", "bridlewick"}),
      "unknown variant `worker`, expected `vantorel` or `bridlewick`");
  // 1.5 is the wrong kind of number, hence `invalid type`; -1 below is an integer outside the
  // range, hence `invalid value`.
  EXPECT_EQ(invalid_type_message(Json(1.5), "u64"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(invalid_value_message(Json(-1), "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length_message(7, "fewer elements in array"),
            "invalid length 7, expected fewer elements in array");
}

}  // namespace
}  // namespace base
