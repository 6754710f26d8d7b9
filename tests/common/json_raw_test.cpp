// The in-place reader against the decoder and encoder: whatever it writes
// must be byte for byte what Encode(Decode(text)) writes, and it must accept
// exactly the texts Decode accepts (apart from the few it leaves to Decode).
#include "common/json_raw.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace {

namespace json = common::json;

// Today's path: decode, then encode.
std::optional<std::string> Reference(std::string_view text) {
  // The decoder's refusal becomes nullopt, so the result can be compared directly with what
  // Canonical gives.
  auto v = json::Decode(text);
  if (!v) return std::nullopt;
  return json::Encode(*v);
}

std::optional<std::string> Canonical(std::string_view text) {
  // AppendCanonical adds to a string that may already hold text. Starting from "prefix" shows that
  // it neither overwrites what was there nor, when it refuses a text halfway, leaves part of its
  // output behind.
  std::string out = "prefix";
  if (!json::AppendCanonical(out, text)) {
    EXPECT_EQ(out, "prefix") << "a refused text left output behind";
    return std::nullopt;
  }
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

// Both paths on one text: the same bytes, and the same verdict on validity.
void ExpectSame(std::string_view text, const std::string& label) {
  auto reference = Reference(text);
  auto canonical = Canonical(text);
  // A fatal assertion returns from this helper only, not from the test that called it, so the
  // random tests look at HasFatalFailure themselves after each text.
  ASSERT_EQ(reference.has_value(), canonical.has_value())
      << label << ": decoder " << (reference ? "accepts" : "refuses") << " " << text;
  if (reference) {
    ASSERT_EQ(*canonical, *reference) << label << ": " << text;
  }
}

// Members looked up in place read as the decoder's object has them.
void ExpectSameMembers(std::string_view text) {
  auto decoded = json::Decode(text);
  // Texts the decoder refuses, or whose top value is not an object, have no members to compare and
  // pass without a check.
  if (!decoded || !decoded->is_object()) return;
  json::RawDocument document;
  ASSERT_TRUE(document.Parse(text)) << text;
  for (const auto& kv : decoded->get_object()) {
    const auto* member = document.Member(kv.key());
    ASSERT_NE(member, nullptr) << kv.key() << " in " << text;
    std::string out;
    document.AppendCanonical(out, *member);
    EXPECT_EQ(out, json::Encode(kv.value())) << kv.key() << " in " << text;
    // A string is also compared in its decoded form, with escapes resolved and no quotes, a
    // separate path from AppendCanonical.
    if (kv.value().is_string()) {
      std::string decodedText;
      json::RawDocument::AppendDecoded(decodedText, *member);
      EXPECT_EQ(decodedText, std::string_view(kv.value().get_string())) << text;
    }
  }
  EXPECT_EQ(document.Member("no such key"), nullptr);
}

// Hand-picked texts: the encoder's output, or nullptr when the decoder
// refuses the text.
TEST(JsonRaw, Table) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      // Copied as they are.
      {R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","type":"offer"})",
       R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n","type":"offer"})"},
      {R"(["q\"b\\s\tt",0,-12,0.5,-0.25,123456789012345,0.000001,true,false,null,{},[]])",
       R"(["q\"b\\s\tt",0,-12,0.5,-0.25,123456789012345,0.000001,true,false,null,{},[]])"},
      // Members sorted by key bytes, whitespace dropped.
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","usernameFragment":"u"})",
       R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"})"},
      {" { \"b\" : [ 1 , 2 ] ,\r\n\t\"a\" : { } } ", R"({"a":{},"b":[1,2]})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
      // Keys sort and repeat by their decoded bytes; the last repeat wins.
      {R"({"b":1,"\u0061":2,"a":3})", R"({"a":3,"b":1})"},
      {R"({"a":1,"a\u0000":2,"":3,"a":4})", R"({"":3,"a":4,"a\u0000":2})"},
      {R"({"k":{"x":1,"x":[2]},"k":{"y":1}})", R"({"k":{"y":1}})"},
      // Escapes as the encoder writes them.
      {R"("\/\b\f\u0041\u00e9\u20AC\u2028\u2029\ud83d\ude00\uD83D\uDE00")",
       "\"/\\u0008\\u000cA\xC3\xA9\xE2\x82\xAC\\u2028\\u2029\xF0\x9F\x98\x80\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001f\u007f\u003c<>&\u0022\u005c")",
       "\"\\u0000\\u001f\x7f\\u003c\\u003c\\u003e\\u0026\\\"\\\\\""},
      // Invalid UTF-8 becomes U+FFFD, byte by byte; raw U+2028 is escaped.
      {"\"a\xFF"
       "b\xC3\" ",
       R"("a\ufffdb\ufffd")"},
      {"\"\xED\xA0\x80|\xC0\xAF|\xF4\x90\x80\x80|\xE2\x80\xA8\"",
       R"("\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\u2028")"},
      {"\"\xC3\\u00a9\"", "\"\\ufffd\xC2\xA9\""},
      // Numbers in their shortest form.
      {"[-0,0.0,-0.0,1.50,1e5,1E+5,2.5e-3,1e21,1e-7,0.0000001,100e-2]",
       "[-0,0,-0,1.5,100000,100000,0.0025,1e+21,1e-7,1e-7,1]"},
      {"[1234567890123456,12345678901234567890,0.1234567890123456789,9007199254740993]",
       "[1234567890123456,12345678901234567000,0.12345678901234568,9007199254740992]"},
      {"[1e308,1.7976931348623157e308,4.9e-324,0e999999999]",
       "[1e+308,1.7976931348623157e+308,5e-324,0]"},
      // Refused by the decoder.
      {"", nullptr},
      {" ", nullptr},
      {"{", nullptr},
      {"[1,]", nullptr},
      {R"({"a":1,})", nullptr},
      {R"({"a" 1})", nullptr},
      {"[01]", nullptr},
      {"[1.]", nullptr},
      {"[.5]", nullptr},
      {"[+1]", nullptr},
      {"[1e]", nullptr},
      {"[1e309]", nullptr},
      {"[-1e309]", nullptr},
      {"[tru]", nullptr},
      {"[nul1]", nullptr},
      {"{} {}", nullptr},
      {"\"a\x01\"", nullptr},
      {"\"a\nb\"", nullptr},
      {R"("\x")", nullptr},
      {R"("\u12")", nullptr},
      {R"("\ud800")", nullptr},
      {R"("\ud800x")", nullptr},
      {R"("\ud800\u0041")", nullptr},
      {R"("\udc00")", nullptr},
      {R"("\udc00\ud800")", nullptr},
      {R"({"\ud800":1})", nullptr},
      {"\"abc", nullptr},
      {"[1 2]", nullptr},
      {"[1}", nullptr},
      {"/*c*/1", nullptr},
  };
  for (const auto& c : cases) {
    // The decoder and encoder are held to the written-out result first. ExpectSame alone would
    // still pass if both paths made the same mistake.
    auto reference = Reference(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(reference.has_value()) << c.input;
    } else {
      ASSERT_TRUE(reference.has_value()) << c.input;
      EXPECT_EQ(*reference, c.expected) << c.input;
    }
    ExpectSame(c.input, "table");
    ExpectSameMembers(c.input);
  }
}

// Texts the reader leaves to the decoder, which then decides.
TEST(JsonRaw, RefusesWhatItLeavesToTheDecoder) {
  // One level more than kMaxDepth is the smallest nesting that must be refused, so `tooDeep` wraps
  // `deepest` in a single further array.
  std::string deepest(json::kMaxDepth, '[');
  deepest.append(json::kMaxDepth, ']');
  std::string tooDeep = "[" + deepest + "]";
  struct Case {
    std::string input;
    // Zero with a huge exponent is still zero, so the decoder accepts "0e1000000000" while the
    // in-place reader declines it. The table above has "0e999999999", one digit shorter in the
    // exponent, which both read.
    bool decoderAccepts;
  } cases[] = {
      {"0e1000000000", true},
      {"1e1000000000", false},
      {tooDeep, false},
  };
  for (const auto& c : cases) {
    // The message shows 20 characters at most, since the nested input runs to thousands of
    // brackets.
    EXPECT_EQ(Reference(c.input).has_value(), c.decoderAccepts) << c.input.substr(0, 20);
    EXPECT_FALSE(Canonical(c.input).has_value()) << c.input.substr(0, 20);
  }
  // The deepest nesting the decoder reads is read here too, without recursion.
  ExpectSame(deepest, "deepest");
  std::string objects;
  // Even levels open an object and odd ones an array, so four levels would give {"k":[{"k":[]}]}.
  // This needs an even kMaxDepth: the innermost level must be an array, as an object there would
  // have a key without a value, and both paths would agree on refusing it.
  for (std::size_t i = 0; i < json::kMaxDepth; ++i) objects += i % 2 ? "[" : "{\"k\":";
  // The closers go from the innermost level outwards. The test runs before the decrement, so the
  // body sees kMaxDepth - 1 down to 0 and the unsigned counter doesn't wrap while it is in use.
  for (std::size_t i = json::kMaxDepth; i-- > 0;) objects += i % 2 ? "]" : "}";
  ExpectSame(objects, "deepest mixed");
}

// Random JSON, as browsers send it and otherwise.
class Generator {
 public:
  // The seed fixes the whole sequence of documents, so a failing text turns up again on the next
  // run with the same standard library.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // A document: `tidy` as JSON.stringify writes it (no whitespace, members
  // in insertion order), else with whitespace and exotic forms anywhere.
  std::string Document(bool tidy) {
    // The mode is kept in a member because the helpers below all consult it; it holds until the
    // next call of Document.
    tidy_ = tidy;
    std::string out;
    Value(out, 0);
    if (!tidy_) Space(out);
    return out;
  }

  std::mt19937& Rng() { return rng_; }
  // Gives an index from 0 to n - 1. `n` must be at least 1: for 0 the subtraction wraps round and
  // the range becomes that of the whole type.
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  void Space(std::string& out) {
    // Three of the eight entries are empty, so some places in a wild document stay without
    // whitespace.
    static const char* spaces[] = {"", "", "", " ", "\n", "\r\n", "\t", "  \n "};
    if (!tidy_) out += spaces[Pick(std::size(spaces))];
  }

  void Value(std::string& out, int depth) {
    Space(out);
    // The containers are kinds 6 to 8. Below depth 5 the choice is limited to the first six, the
    // plain values, which ends the recursion: containers nest at most six deep.
    std::size_t kind = Pick(depth > 5 ? 6 : 9);
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += Pick(2) ? "true" : "false";
        break;
      case 2:
      case 3:
        Number(out);
        break;
      case 4:
      case 5:
        String(out, Pick(40));
        break;
      case 6:
      case 7:
        Object(out, depth);
        break;
      default:
        Array(out, depth);
        break;
    }
    Space(out);
  }

  void Object(std::string& out, int depth) {
    out += '{';
    // Three objects in four have up to 5 members, the others up to 29. The large ones make
    // repeated keys likely, which puts the rule that the last repeat wins to work.
    std::size_t n = Pick(Pick(4) ? 6 : 30);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      Space(out);
      Key(out);
      Space(out);
      out += ':';
      Value(out, depth + 1);
    }
    Space(out);
    out += '}';
  }

  void Array(std::string& out, int depth) {
    out += '[';
    std::size_t n = Pick(6);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      Value(out, depth + 1);
    }
    Space(out);
    out += ']';
  }

  void Key(std::string& out) {
    static const char* keys[] = {"a",
                                 "b",
                                 "B",
                                 "type",
                                 "sdp",
                                 "sdpMid",
                                 "sdpMLineIndex",
                                 "",
                                 "candidate",
                                 "data",
                                 "usernameFragment",
                                 "\\u0061",
                                 "a\\u0000",
                                 "\xC3\xA9",
                                 "\xFF",
                                 "<k>",
                                 "a\\nb",
                                 "\\u00e9",
                                 "aa",
                                 "ab",
                                 "\\ud83d\\ude00"};
    // One key in three is built from string pieces instead, so keys outside the table occur too.
    if (Pick(3) == 0) {
      String(out, 1 + Pick(4));
      return;
    }
    out += '"';
    out += keys[Pick(tidy_ ? 11 : std::size(keys))];
    out += '"';
  }

  void String(std::string& out, std::size_t pieces) {
    // A doubled backslash puts a JSON escape into the text, while "\xC3\xA9" puts in the raw
    // bytes. U+2028 appears in both forms, and both must come out as the same escape.
    static const char* tidyPieces[] = {"v=0",
                                       "\\r\\n",
                                       "a=candidate:1 1 udp 2122260223 ",
                                       "\\n",
                                       "\\\"",
                                       "\\\\",
                                       "\\t",
                                       "x",
                                       "192.168.1.7",
                                       "\xC3\xA9",
                                       "\xF0\x9F\x98\x80",
                                       "\\u0001",
                                       "<",
                                       ">",
                                       "&",
                                       "\\u2028",
                                       "\xE2\x80\xA8",
                                       "\\ud83d\\ude00",
                                       "/"};
    // These pieces bring rarer escapes and invalid or cut-off UTF-8. None is a lone surrogate
    // escape or a raw byte below 0x20, since either would make the decoder refuse the document and
    // leave no output to compare.
    static const char* wildPieces[] = {"\\/",
                                       "\\b",
                                       "\\f",
                                       "\\u00e9",
                                       "\\u00E9",
                                       "\\u0000",
                                       "\\u001f",
                                       "\\u003c",
                                       "\\u20ac",
                                       "\\uD83D\\uDE00",
                                       "\\uffff",
                                       "\xFF",
                                       "\xC3",
                                       "\xED\xA0\x80",
                                       "\xC0\xAF",
                                       "\xF4\x90\x80\x80",
                                       "\x7F",
                                       "\xE2\x80",
                                       "\xE2\x80\xA9",
                                       "\\u2029",
                                       "\\uDBFF\\uDFFF",
                                       "\xEF\xBF\xBD",
                                       "\\u0080",
                                       "\xF0\x90\x80\x80"};
    out += '"';
    for (std::size_t i = 0; i < pieces; ++i) {
      // About a third of the pieces in a wild document come from the wild table. The rest stay
      // tidy, so unusual bytes also meet ordinary text on either side.
      if (!tidy_ && Pick(3) == 0)
        out += wildPieces[Pick(std::size(wildPieces))];
      else
        out += tidyPieces[Pick(std::size(tidyPieces))];
    }
    out += '"';
  }

  void Number(std::string& out) {
    // Some entries, such as "00", "-", "1." and "1e309", are refused by the decoder. A wild
    // document may therefore be invalid as a whole, and then the two paths must agree on refusing
    // it.
    static const char* wild[] = {"-0",
                                 "0.0",
                                 "-0.0",
                                 "1.50",
                                 "1e5",
                                 "1E+5",
                                 "1e-7",
                                 "2.5E-3",
                                 "1e21",
                                 "1e20",
                                 "100e-2",
                                 "0.0000001",
                                 "0.000001",
                                 "-0.000001",
                                 "1e308",
                                 "1e-320",
                                 "4.9e-324",
                                 "1e-400",
                                 "1e309",
                                 "123456789012345678901234567890",
                                 "9007199254740993",
                                 "1234567890123456",
                                 "0.1234567890123456789",
                                 "00",
                                 "-",
                                 "1.",
                                 "0e99"};
    // The wild table is the fourth choice and out of reach for tidy documents.
    switch (Pick(tidy_ ? 3 : 4)) {
      case 0:
        // The cast comes before the subtraction because the generator's numbers are unsigned: a
        // remainder of 5 has to give -99995 and not wrap. The range is -100000 to 99999.
        out += std::to_string(static_cast<long long>(rng_() % 200000) - 100000);
        break;
      case 1:
        // The largest product is 4294980179901885, 16 digits long yet below 2^53, so a double
        // holds each of these integers exactly.
        out += std::to_string(static_cast<long long>(rng_()) * 1000003LL);
        break;
      case 2: {  // a double in its shortest form, as JSON.stringify writes it
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        // Dividing by a power of ten from 10^0 to 10^11 spreads the values over many sizes,
        // including those small enough to be written with an exponent.
        double x = d(rng_) / std::pow(10.0, static_cast<int>(Pick(12)));
        char buf[64];
        // Without a format argument to_chars writes the shortest text that reads back as the same
        // double, at most 24 characters, so the buffer can't run out. It adds no terminating NUL,
        // hence the append up to `end`.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
        out.append(buf, end);
        break;
      }
      default:
        out += wild[Pick(std::size(wild))];
        break;
    }
  }

  std::mt19937 rng_;
  bool tidy_ = true;
};

TEST(JsonRaw, RandomDocumentsMatchTheDecoderAndEncoder) {
  Generator gen(20261216);
  for (int i = 0; i < 4000; ++i) {
    // Tidy and wild documents take turns, 2000 of each.
    bool tidy = i % 2 == 0;
    std::string text = gen.Document(tidy);
    ExpectSame(text, tidy ? "tidy" : "wild");
    ExpectSameMembers(text);
    if (tidy) {
      // ExpectSame is also content when both paths refuse. A tidy document is valid JSON within
      // the reader's limits, so here acceptance itself is required.
      EXPECT_TRUE(Canonical(text).has_value()) << text;
    }
    // Stops at the first mismatch; otherwise the loop would go on through the remaining documents.
    if (HasFatalFailure()) return;
  }
}

// Valid documents broken in one place: truncated, a byte changed, dropped
// or inserted, so that the reader meets every kind of bad input.
TEST(JsonRaw, DamagedDocumentsMatchTheDecoder) {
  Generator gen(7);
  // Mostly bytes that mean something in JSON, plus a control byte and two bytes that are invalid
  // as UTF-8 on their own. The literal's terminating NUL is kept out by the `- 1` where an entry
  // is picked.
  static const char inserts[] = "\"\\{}[],:0-+.eEu \x01\x80\xFFtfn/";
  for (int i = 0; i < 6000; ++i) {
    std::string text = gen.Document(i % 3 != 0);
    // Pick must not be called with 0.
    if (text.empty()) continue;
    std::size_t at = gen.Pick(text.size());
    switch (gen.Pick(4)) {
      case 0:
        // `at` may be 0, which leaves the empty text, refused by both paths.
        text.resize(at);
        break;
      case 1:
        // The new byte can equal the old one, or the change can leave the text valid. The test
        // doesn't assume that damage means refusal; it asks only for the same outcome on both
        // paths.
        text[at] = inserts[gen.Pick(sizeof inserts - 1)];
        break;
      case 2:
        text.erase(at, 1);
        break;
      default:
        text.insert(at, 1, inserts[gen.Pick(sizeof inserts - 1)]);
        break;
    }
    ExpectSame(text, "damaged");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
