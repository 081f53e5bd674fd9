/*
 * Checks an object writer that appends JSON text to a string the caller owns. Each test adds
 * members, closes the object and only then compares the string, since closing writes the final
 * brace. Absent values either vanish with their key or become null, depending on the method
 * called.
 */
#include "base/json/compact_object.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace {

TEST(CompactObjectTest, WritesKeysInOrderAndLeavesOutWhatIsAbsent) {
  std::string out;
  base::CompactObject object(out);
  object.text("name", "a\"b\n");
  object.text_if("skipped", std::nullopt);
  object.text_or_null("none", std::nullopt);
  object.u64("size", 18446744073709551615ULL);
  // 2^100 does not fit 64 bits, yet it is written as plain digits, not as a float.
  object.u128("big", static_cast<unsigned __int128>(1) << 100);
  object.u128_if("gone", std::nullopt);
  object.i32_or_null("code", -3);
  object.f64_or_null("ratio", 3.0);
  // JSON has no NaN, so null takes its place.
  object.f64_or_null("nan", std::nan(""));
  object.json("value", base::Json::parse(R"({"z":1,"a":[true]})"));
  object.raw("nested", "{}");
  object.close();
  EXPECT_EQ(out, R"({"name":"a\"b\n","none":null,"size":18446744073709551615,)"
                 R"("big":1267650600228229401496703205376,"code":-3,"ratio":3.0,"nan":null,)"
                 R"("value":{"z":1,"a":[true]},"nested":{}})");
  EXPECT_EQ(base::u128_to_string(0), "0");
}

TEST(CompactObjectTest, ListsHoldTheirElementsInOrderAndMayBeEmpty) {
  const std::vector<std::string> texts = {"a", "q\"", ""};
  const std::vector<int> numbers = {1, 2};
  std::string out;
  base::CompactObject object(out);
  object.text_list("texts", texts);
  object.text_list("none", {});
  // The callback appends just the element; brackets and commas come from the list.
  object.list("numbers", numbers, [](std::string& into, int n) { into += std::to_string(n); });
  object.list("empty", std::vector<int>{}, [](std::string& into, int) { into += "x"; });
  object.close();
  EXPECT_EQ(out, R"({"texts":["a","q\"",""],"none":[],"numbers":[1,2],"empty":[]})");
}

}  // namespace
