/*
 * Pins the values and error texts that the mapper getters, the integer conversion and two common
 * helpers hand back. Inputs are built inside each test, mostly from JSON text, so no state passes
 * between tests and they can run in any order. Error texts are compared whole, so rewording one
 * breaks a test.
 */
#include "mapper/mapper.hpp"

#include <gtest/gtest.h>

#include "common/helpers.hpp"

namespace {

namespace json = common::json;

// Takes the decoded value without checking for an error, so the text has to be a valid JSON
// object.
json::Object Obj(const char* text) {
  return json::DecodeObject(text).value();
}

TEST(Mapper, GetterErrorTexts) {
  auto o = Obj(R"({"s":"x","n":3,"b":true,"a":[1],"m":{},"z":null,"t":"3"})");
  EXPECT_EQ(mapper::GetStringFromMap("s", o).value(), "x");
  EXPECT_EQ(mapper::GetStringFromMap("q", o).error().text, "key [q] is not present.");
  // A key holding null counts as present: the error is about its type, not its absence.
  EXPECT_EQ(mapper::GetStringFromMap("z", o).error().text, "key [z] is not string.");
  EXPECT_EQ(mapper::GetStringFromMap("n", o).error().text, "key [n] is not string.");
  EXPECT_EQ(mapper::GetNumberFromMap("n", o).value(), 3.0);
  EXPECT_EQ(mapper::GetNumberFromMap("t", o).error().text, "key [t] is not number.");
  EXPECT_TRUE(mapper::GetBooleanFromMap("b", o).value());
  EXPECT_EQ(mapper::GetBooleanFromMap("s", o).error().text, "key [s] is not boolean.");
  EXPECT_EQ(mapper::GetArrayFromMap("a", o).value()->size(), 1u);
  EXPECT_EQ(mapper::GetArrayFromMap("m", o).error().text, "key [m] is not array.");
  EXPECT_TRUE(mapper::GetMapFromMap("m", o).ok());
  EXPECT_EQ(mapper::GetMapFromMap("a", o).error().text, "key [a] is not map. array");
  EXPECT_EQ(mapper::GetMapFromMap("q", o).error().text, "key [q] is not present.");
}

// Fractions are cut toward zero, so -2.9 gives -2 where rounding down would give -3. Failures also
// yield 0, so only the flag tells them from a real zero.
TEST(Mapper, ToInt) {
  struct Case {
    json::Value in;
    std::int64_t out;
    bool ok;
  } cases[] = {
      {2.9, 2, true},
      {-2.9, -2, true},
      {json::Value(std::int64_t{-5}), -5, true},
      {json::Value(std::uint64_t{7}), 7, true},
      {"3", 0, false},
      {true, 0, false},
      {nullptr, 0, false},
      {json::Array{}, 0, false},
  };
  for (const auto& c : cases) {
    auto [n, ok] = mapper::ToInt(c.in);
    EXPECT_EQ(n, c.out) << json::Encode(c.in);
    EXPECT_EQ(ok, c.ok) << json::Encode(c.in);
  }
}

TEST(Helpers, CreateNGResponse) {
  EXPECT_EQ(json::Encode(common::CreateNGResponse(nullptr)), R"({"status":"ng"})");
  common::Error e("boom");
  json::Object o;
  o["type"] = "connect";
  o["status"] = "ok";
  // The error overrides the caller's "status":"ok" with "ng", while "type" is kept.
  EXPECT_EQ(json::Encode(common::CreateNGResponse(&e, o)),
            R"({"error":"boom","status":"ng","type":"connect"})");
}

TEST(Helpers, ReadBodyForString) {
  common::http::Request r;
  r.method = "GET";
  EXPECT_FALSE(common::ReadBodyForString(r).ok());
  for (const char* bad : {"", "x", "-1", "1.5"}) {
    r.headers.Set("Content-Length", bad);
    EXPECT_FALSE(common::ReadBodyForString(r).ok()) << bad;
  }
  r.body = "0123456789";
  r.headers.Set("Content-Length", "10");
  EXPECT_EQ(common::ReadBodyForString(r).value(), "0123456789");
  // The declared length wins over the longer body: 4 of the 10 bytes are returned.
  r.headers.Set("Content-Length", "4");
  EXPECT_EQ(common::ReadBodyForString(r).value(), "0123");
}

}  // namespace
