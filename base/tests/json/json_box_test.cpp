#include "base/json/json_box.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "base/json/json.hpp"

namespace {

using base::Json;
using base::JsonBox;

TEST(JsonBoxTest, CopiesAreIndependentAndCompareByValue) {
  JsonBox original = Json{{"a", 1}};
  JsonBox copy = original;
  copy["a"] = 2;
  EXPECT_EQ(original, Json({{"a", 1}}));
  EXPECT_EQ(copy, Json({{"a", 2}}));
  EXPECT_FALSE(original == copy);
  copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(JsonBox::object(), Json::object());
}

// An empty box (default-built or moved from) must still read and write like a null value: records
// holding one are moved around freely and read afterwards.
TEST(JsonBoxTest, EmptyBoxReadsAsNullAndTakesWrites) {
  JsonBox from = Json("text");
  JsonBox to = std::move(from);
  EXPECT_EQ(to, Json("text"));
  EXPECT_TRUE(from->is_null());
  EXPECT_EQ(from, JsonBox());
  from["k"] = true;
  EXPECT_EQ(from, Json({{"k", true}}));
  EXPECT_EQ(std::move(to).release(), Json("text"));
  EXPECT_TRUE(to->is_null());
}

TEST(JsonBoxTest, TakesAValueFromInsideItself) {
  JsonBox box = Json{{"inner", {{"x", 1}}}};
  box = (*box)["inner"];
  EXPECT_EQ(box, Json({{"x", 1}}));
  box = std::move((*box)["x"]);
  EXPECT_EQ(box, Json(1));
  std::ostringstream printed;
  printed << JsonBox(Json{{"a", nullptr}});
  EXPECT_EQ(printed.str(), R"({"a":null})");
}

}  // namespace
