#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

TEST(JsonWriter, PrettyCompactSortingAndEscaping) {
  JsonValue v = JsonValue::object();
  v.set("b", 1).set("a", JsonValue::array().push(1.5f).push(true).push(nullptr));
  v.set("s", "q\"\\\n\x01");
  v.set("e", JsonValue::object());
  EXPECT_EQ(v.compact(), R"({"b":1,"a":[1.5,true,null],"s":"q\"\\\n\u0001","e":{}})");
  EXPECT_EQ(v.compact(true), R"({"a":[1.5,true,null],"b":1,"e":{},"s":"q\"\\\n\u0001"})");
  EXPECT_EQ(v.pretty(true),
            "{\n  \"a\" : [\n    1.5,\n    true,\n    null\n  ],\n  \"b\" : 1,\n  \"e\" : {},\n"
            "  \"s\" : \"q\\\"\\\\\\n\\u0001\"\n}");
  // JSON has no NaN: a non-finite number is written as null rather than as broken JSON.
  EXPECT_EQ(JsonValue(std::nanf("")).compact(), "null");
  EXPECT_EQ(JsonValue(0.1f).compact(), "0.1");
}

}  // namespace
}  // namespace orvane
