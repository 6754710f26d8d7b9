/*
 * Runs the small text helpers over tables of inputs: trimming, ASCII case, percent escapes,
 * base64, integers and UTF-8 validity. Str, Int and StdDecode bring different result types into
 * one form, an optional string, so that a single table can hold rows for many helpers. Percent
 * decoding gets a further table, which compares three entry points on the same inputs.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/query.hpp"
#include "common/utf8.hpp"

namespace {

// One row: a helper applied to an input, and what it must give (nullopt
// where the helper refuses the input).
struct Case {
  const char* name;
  // Takes the input and gives the result as text, or nullopt for a refusal; the functions and
  // lambdas that fit this signature go into the table directly.
  std::function<std::optional<std::string>(std::string_view)> apply;
  std::string_view input;
  std::optional<std::string> want;
};

// For helpers that can't refuse their input: the result is copied into a string and is always
// present.
std::optional<std::string> Str(std::string_view s) {
  return std::string(s);
}

// The parsed number is printed again, so a row compares the value and not its spelling: "+5" is
// expected as "5".
std::optional<std::string> Int(std::string_view s, bool allowPlus) {
  auto v = common::ParseInteger(s, allowPlus);
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

std::optional<std::string> StdDecode(std::string_view s) {
  auto r = common::Base64Decode(s);
  return r ? std::optional<std::string>(*r) : std::nullopt;
}

TEST(Text, EachHelperKeepsItsEdgeCases) {
  using namespace common;
  auto trim = [](std::string_view s) { return Str(Trim(s)); };
  // With kBlankChars only blanks are trimmed. Trimming stops at a line end, so "\t a\r\n \t" keeps
  // its "\r\n" and loses just the blanks outside it.
  auto trimBlank = [](std::string_view s) { return Str(Trim(s, kBlankChars)); };
  auto trimLeft = [](std::string_view s) { return Str(TrimLeft(s)); };
  // The set given replaces the default one: the leading tab stays because this trims the right
  // side, and only spaces count there.
  auto trimRight = [](std::string_view s) { return Str(TrimRight(s, " ")); };
  auto lower = [](std::string_view s) { return Str(ToLowerAscii(s)); };
  auto upper = [](std::string_view s) { return Str(ToUpperAscii(s)); };
  auto form = [](std::string_view s) { return PercentDecode(s, true); };
  auto path = [](std::string_view s) { return PercentDecode(s, false); };
  auto b64 = [](std::string_view s) { return Str(Base64Encode(s)); };
  auto b64url = [](std::string_view s) { return Str(Base64UrlEncode(s)); };
  auto intPlus = [](std::string_view s) { return Int(s, true); };
  auto intNoPlus = [](std::string_view s) { return Int(s, false); };
  // The bytes FB FF FE split into the 6-bit values 62, 63, 63, 62, the two places where the
  // alphabets differ, which gives "+//+" in one and "-__-" in the other. Each decoder refuses the
  // other's spelling. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"trim all C spaces", trim, " \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"trim empty", trim, " \t ", ""},
      {"trim blanks keeps line ends", trimBlank, "\t a\r\n \t", "a\r\n"},
      {"trim left only", trimLeft, "\n a \n", "a \n"},
      {"trim right, own set", trimRight, "\t a  ", "\t a"},
      {"lower ASCII only", lower, "AbZ-\xC3\x89", "abz-\xC3\x89"},
      {"upper ASCII only", upper, "aBz-\xC3\xA9", "ABZ-\xC3\xA9"},
      {"form plus is space", form, "a+b%2Bc%3d", "a b+c="},
      {"path plus stays", path, "a+b%20c", "a+b c"},
      {"percent needs two hex digits", form, "a%2", std::nullopt},
      {"percent refuses non-hex", path, "%zz", std::nullopt},
      {"percent at the end", path, "a%", std::nullopt},
      {"base64 one byte padded", b64, "a", "YQ=="},
      {"base64 two bytes padded", b64, "ab", "YWI="},
      {"base64 top alphabet", b64, "\xfb\xff\xfe", "+//+"},
      {"base64 decode", StdDecode, "OnB3", ":pw"},
      {"base64 decode padded", StdDecode, "YWI=", "ab"},
      {"base64 decode needs padding", StdDecode, "YWI", std::nullopt},
      {"base64 decode padding only at the end", StdDecode, "YQ==YQ==", std::nullopt},
      {"base64 decode refuses url alphabet", StdDecode, "-__-", std::nullopt},
      {"base64url no padding", b64url, "fo", "Zm8"},
      {"base64url alphabet", b64url, "\xfb\xff\xfe", "-__-"},
      {"base64url decode without padding", Base64UrlDecode, "Zm8", "fo"},
      {"base64url decode with padding", Base64UrlDecode, "Zm8=", "fo"},
      {"base64url decode refuses std alphabet", Base64UrlDecode, "+//+", std::nullopt},
      {"int plain", intPlus, "8080", "8080"},
      {"int negative", intPlus, "-5", "-5"},
      {"int plus allowed", intPlus, "+5", "5"},
      {"int plus refused", intNoPlus, "+5", std::nullopt},
      {"int two signs", intPlus, "+-5", std::nullopt},
      {"int empty", intPlus, "", std::nullopt},
      {"int lone sign", intPlus, "+", std::nullopt},
      {"int trailing text", intNoPlus, "12a", std::nullopt},
      {"int spaces are not trimmed", intPlus, " 1", std::nullopt},
      {"int out of range", intPlus, "9223372036854775808", std::nullopt},
  };
  // The check is not fatal, so each row runs and a failure is told by its name.
  for (const Case& c : cases) EXPECT_EQ(c.apply(c.input), c.want) << c.name;
}

TEST(Text, EqualsIgnoreCaseFoldsAsciiOnly) {
  EXPECT_TRUE(common::EqualsIgnoreCase("Sec-WebSocket-Key", "sec-websocket-KEY"));
  EXPECT_FALSE(common::EqualsIgnoreCase("abc", "abcd"));
  // The second bytes, 0x89 and 0xA9, differ by 0x20 just as ASCII upper and lower case do. Folding
  // that ignored whether a byte is a letter would make the two equal.
  EXPECT_FALSE(common::EqualsIgnoreCase("\xC3\x89", "\xC3\xA9"));
}

// One decoder serves forms and queries ("+" is a space) and request paths
// ("+" stays); what a bad escape gives differs by caller: PercentDecode
// refuses the text, QueryUnescape names the escape, PercentDecodeInto tells
// where it starts (the request target is then refused).
TEST(Text, PercentDecodingForEachCaller) {
  // The value PercentDecodeInto returns when the whole input was decoded.
  constexpr std::size_t kWhole = std::string_view::npos;
  struct Row {
    std::string_view input;
    std::optional<std::string> form;  // PercentDecode(input, true)
    std::optional<std::string> path;  // PercentDecode(input, false)
    std::string query;                // QueryUnescape: the text, or its error
    // The index of the "%" that starts the first bad escape: in "%41%zz" the first escape is good
    // and takes three characters, so this is 3.
    std::size_t badAt;                // PercentDecodeInto
  };
  // The error quotes up to three characters from the bad "%" on. For "%%41" that is "%%4", as the
  // second "%" stands where a hex digit is needed; at the end of the input it is just what is
  // left, such as "%4" or "%".
  const Row rows[] = {
      {"", "", "", "", kWhole},
      {"a+b%20c", "a b c", "a+b c", "a b c", kWhole},
      {"%2B+%2b", "+ +", "+++", "+ +", kWhole},
      {std::string_view("%00%fF", 6), std::string("\0\xff", 2), std::string("\0\xff", 2),
       std::string("\0\xff", 2), kWhole},
      {"%41%zz", std::nullopt, std::nullopt, "invalid URL escape \"%zz\"", 3},
      {"ab%4", std::nullopt, std::nullopt, "invalid URL escape \"%4\"", 2},
      {"+%", std::nullopt, std::nullopt, "invalid URL escape \"%\"", 1},
      {"%%41", std::nullopt, std::nullopt, "invalid URL escape \"%%4\"", 0},
      {"%4g", std::nullopt, std::nullopt, "invalid URL escape \"%4g\"", 0},
  };
  for (const Row& row : rows) {
    std::string input(row.input);
    EXPECT_EQ(common::PercentDecode(row.input, true), row.form) << input;
    EXPECT_EQ(common::PercentDecode(row.input, false), row.path) << input;
    auto query = common::QueryUnescape(row.input);
    // One column serves both outcomes, the decoded text or the error's message.
    EXPECT_EQ(query ? *query : query.error().text, row.query) << input;
    for (bool plusAsSpace : {true, false}) {
      // The old content must be gone afterwards: the output is replaced, not appended to.
      std::string out = "left over";
      EXPECT_EQ(common::PercentDecodeInto(row.input, plusAsSpace, out), row.badAt) << input;
      if (row.badAt != kWhole) {
        // On a bad escape the output holds what was decoded before it, "A" for "%41%zz". That part
        // has no bad escape, so PercentDecode accepts it and its result can be dereferenced.
        EXPECT_EQ(out, *common::PercentDecode(row.input.substr(0, row.badAt), plusAsSpace))
            << input;
      }
    }
  }
}

// Query strings and the product's forms write a space as "+"; the push
// sender's token request writes it as "%20". Nothing else differs.
TEST(Text, QueryEscapeWritesASpaceEitherWay) {
  // A literal "+" becomes "%2B" under either setting, or a form decoder would read it back as a
  // space. Characters outside ASCII are escaped byte by byte, with upper-case digits: "\xC3\xA9"
  // gives "%C3%A9".
  struct Row {
    std::string_view input;
    bool spaceAsPlus;
    std::string want;
  } rows[] = {
      {"a b", true, "a+b"},
      {"a b", false, "a%20b"},
      {"-_.~09AZaz", true, "-_.~09AZaz"},
      {"+/:=&%\xC3\xA9", true, "%2B%2F%3A%3D%26%25%C3%A9"},
      {"+/:=&%\xC3\xA9", false, "%2B%2F%3A%3D%26%25%C3%A9"},
      {std::string_view("\0\x7f", 2), false, "%00%7F"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(common::QueryEscape(row.input, row.spaceAsPlus), row.want) << row.input;
}

// The rows sit on both sides of the limits. F4 8F BF BF is U+10FFFF, the last code point, and F4
// 90 80 80 would be the next one. EF BF BF is U+FFFF in its proper three bytes, while F0 8F BF BF
// spells the same number in four and is refused.
TEST(Utf8, TableOfSequences) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xEF\xBF\xBF", true},
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xE2\x82", false},          // truncated
      {"abcdefgh\x80", false},      // stray continuation after a fast run
      {"\xF5\x80\x80\x80", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(common::IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
