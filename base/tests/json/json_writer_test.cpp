#include "json/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(JsonWriter, CompactAndPrettyForms) {
  base::Json v = base::Json::object();
  v["b"] = 1;
  v["a"] = base::Json::array({2.0, 0.1, "x"});
  EXPECT_EQ(base::to_compact_json(v), R"({"b":1,"a":[2.0,0.1,"x"]})");
  EXPECT_EQ(base::to_pretty_json(v), "{\n  \"b\": 1,\n  \"a\": [\n    2.0,\n    0.1,\n    \"x\"\n  ]\n}");
}

TEST(JsonWriter, NeverThrowsOnBadTextOrNonFiniteNumbers) {
  base::Json v = base::Json::array({std::string("a\xff" "b"), std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()});
  EXPECT_EQ(base::to_compact_json(v), "[\"a\xEF\xBF\xBD" "b\",null,null]");
}

}  // namespace
