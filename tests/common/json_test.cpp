#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using common::json::Decode;
using common::json::Encode;

// One table for the encoder: number forms, escapes and member order.
TEST(JsonEncode, Table) {
  struct Case {
    const char* input;     // decoded first: numbers become doubles
    const char* expected;  // encoded
  } cases[] = {
      {"3", "3"},
      {"3.0", "3"},
      {"-0.5", "-0.5"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.1", "0.1"},
      {"0", "0"},
      {"9007199254740993", "9007199254740992"},
      {R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {R"("tab\tnl\ncr\rbs\\ctl\u0001")", R"("tab\tnl\ncr\rbs\\ctl\u0001")"},
      {R"("\u2028\u2029é")", "\"\\u2028\\u2029\xC3\xA9\""},
      {R"({"b":1,"a":{"d":true,"c":null},"B":[2,"x"]})",
       R"({"B":[2,"x"],"a":{"c":null,"d":true},"b":1})"},
      {R"({"é":1,"z":2})", "{\"z\":2,\"\xC3\xA9\":1}"},
  };
  for (const auto& c : cases) {
    auto v = Decode(c.input);
    ASSERT_TRUE(v.ok()) << c.input << ": " << v.error().text;
    EXPECT_EQ(Encode(*v), c.expected) << "input " << c.input;
  }
}

TEST(JsonEncode, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  common::json::AppendString(out,
                             "a\xFF"
                             "b");
  EXPECT_EQ(out, R"("a\ufffdb")");
}

TEST(JsonEncode, NonFiniteNumbersAreNull) {
  std::string out;
  common::json::AppendNumber(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(JsonDecode, EveryNumberIsADouble) {
  auto v = Decode(R"({"i":3,"u":18446744073709551615,"n":-7,"d":2.5})");
  ASSERT_TRUE(v.ok());
  for (const auto& kv : v->get_object()) EXPECT_TRUE(kv.value().is_double()) << kv.key();
  EXPECT_EQ(v->at("i").get_double(), 3.0);
  EXPECT_EQ(v->at("u").get_double(), 18446744073709551615.0);
}

TEST(JsonDecode, CorrectlyRoundedDoubles) {
  // Long decimals must read as the nearest double (from_chars semantics).
  auto v = Decode(
      "[2.2250738585072011e-308, 0.30000000000000004, "
      "1.00000000000000011102230246251565404236316680908203126]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->get_array()[0].get_double(), 2.2250738585072011e-308);
  EXPECT_EQ(v->get_array()[1].get_double(), 0.30000000000000004);
  EXPECT_EQ(v->get_array()[2].get_double(), 1.0000000000000002);
}

TEST(JsonDecode, RefusesBadInput) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "1e400", "{} x", "nul"}) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
  EXPECT_FALSE(common::json::DecodeObject("[1]").ok());
  std::string deep(common::json::kMaxDepth + 1, '[');
  deep += std::string(common::json::kMaxDepth + 1, ']');
  EXPECT_FALSE(Decode(deep).ok());
}

// Nesting up to 10,000 levels is read (Go's decoder allows as much), one
// level more is refused, arrays and objects alike; the refusal comes as soon
// as the limit is passed, however long the rest of the input.
TEST(JsonDecode, NestingLimitIsExact) {
  const std::size_t limit = common::json::kMaxDepth;
  ASSERT_EQ(limit, 10000u);
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Decode(arrays(limit)).ok());
  EXPECT_TRUE(Decode(objects(limit)).ok());
  EXPECT_FALSE(Decode(arrays(limit + 1)).ok());
  EXPECT_FALSE(Decode(objects(limit + 1)).ok());
  auto deep = Decode(arrays(limit));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(common::json::Encode(*deep), arrays(limit));  // the encoder takes it back
  EXPECT_FALSE(Decode(std::string(4 * 1024 * 1024, '[')).ok());
}

TEST(JsonWriter, RecordKeepsMemberOrder) {
  common::json::Writer w;
  w.BeginObject()
      .Member("type", "notice")
      .Key("data")
      .BeginArray()
      .Number(1)
      .String("<")
      .EndArray()
      .Member("result", true)
      .EndObject();
  EXPECT_EQ(w.Str(), R"({"type":"notice","data":[1,"\u003c"],"result":true})");
  EXPECT_EQ(common::json::Record({{"z", 1}, {"a", "x"}}), R"({"z":1,"a":"x"})");
}

// The log lines' printed form, for decoded values and for values built in
// code (whole numbers as int64 or uint64 are printed as the encoder writes
// their double).
TEST(JsonPrinted, Table) {
  using common::json::Value;
  struct Case {
    Value value;
    const char* expected;
  } cases[] = {
      {nullptr, "<nil>"},
      {true, "true"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709552000"},
      {2.5, "2.5"},
      {1e21, "1e+21"},
      {"a \"b\" <c> & d", "a \"b\" <c> & d"},
      {"", ""},
      {*Decode(R"({"b":[1,null,true],"a":{"y":"t","x":2.5},"B":{}})"),
       "map[B:map[] a:map[x:2.5 y:t] b:[1 <nil> true]]"},
      {*Decode(R"([[],"two words",{"k":[{"z":1}]}])"), "[[] two words map[k:[map[z:1]]]]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::json::Printed(c.value), c.expected) << Encode(c.value);
}

}  // namespace
