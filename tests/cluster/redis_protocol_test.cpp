/*
 * Checks the Redis wire protocol code from both ends: replies parsed from a byte stream, commands
 * encoded into one, and server URLs split into their parts. The reader is driven by feeding it
 * bytes and then taking replies until it has no complete one left, a loop ReadAll wraps for the
 * tests that expect success. The tests on bad or oversized input drive the reader by hand, since
 * there it matters whether Feed or Next reports the failure.
 */
#include "cluster/redis_protocol.hpp"

#include <gtest/gtest.h>

namespace cluster::redis {
namespace {

using Type = Reply::Type;

// Every reply in `bytes`, fed in pieces of `piece` bytes.
common::Result<std::vector<Reply>> ReadAll(const std::string& bytes, std::size_t piece) {
  ReplyReader reader;
  std::vector<Reply> replies;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // The last piece may be shorter than `piece`, so its size is cut to what is left of the input.
    auto fed = reader.Feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    if (!fed.ok()) return fed.error();
    // One piece can complete several replies, so the reader is drained before the next Feed. An
    // empty optional means more bytes are needed and is not an error; a reply still unfinished
    // when the input ends is simply absent from the result, which is why callers check the count.
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) return next.error();
      if (!*next) break;
      replies.push_back(std::move(**next));
    }
  }
  return replies;
}

TEST(RedisReplies, EachKindWholeOrByteByByte) {
  // The payload holds a line end and a NUL, so its length is given explicitly. It shows that a
  // bulk string is cut by its announced 6 bytes and not by the first "\r\n".
  const std::string binary("a\r\nb\0c", 6);
  const std::string bytes = "+OK\r\n-ERR wrong\r\n:-42\r\n$6\r\n" + binary +
                            "\r\n$0\r\n\r\n$-1\r\n*-1\r\n*0\r\n"
                            "*3\r\n$7\r\nmessage\r\n*1\r\n:1\r\n$1\r\nx\r\n";
  // Pieces of 7 bytes split the stream at uneven places: the first is "+OK\r\n-E", one whole reply
  // and the start of the next.
  for (std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    auto replies = ReadAll(bytes, piece);
    ASSERT_TRUE(replies.ok()) << replies.error().text;
    ASSERT_EQ(replies->size(), 9u);
    const auto& r = *replies;
    EXPECT_EQ(r[0].type, Type::kStatus);
    EXPECT_EQ(r[0].Text(), "OK");
    EXPECT_TRUE(r[1].IsError());
    EXPECT_EQ(r[1].text, "ERR wrong");
    // An error's message is found in `text` alone; Text() stays empty for it, so an error can't be
    // taken for a value.
    EXPECT_EQ(r[1].Text(), "");
    EXPECT_EQ(r[2].type, Type::kInteger);
    EXPECT_EQ(r[2].integer, -42);
    EXPECT_EQ(r[3].Text(), binary);
    EXPECT_EQ(r[4].type, Type::kString);
    EXPECT_EQ(r[4].Text(), "");
    // Both null forms, "$-1" and "*-1", read as kNil, unlike the empty string and the empty array
    // around them.
    EXPECT_EQ(r[5].type, Type::kNil);
    EXPECT_EQ(r[6].type, Type::kNil);
    EXPECT_EQ(r[7].type, Type::kArray);
    EXPECT_TRUE(r[7].elements.empty());
    ASSERT_EQ(r[8].elements.size(), 3u);
    EXPECT_EQ(r[8].elements[0].Text(), "message");
    ASSERT_EQ(r[8].elements[1].elements.size(), 1u);
    EXPECT_EQ(r[8].elements[1].elements[0].integer, 1);
    EXPECT_EQ(r[8].elements[2].Text(), "x");
  }
}

TEST(RedisReplies, BrokenOrOversizedRepliesFailAndTheReaderStaysBroken) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown kind", "?1\r\n"},
      {"bad length", "$x\r\n"},
      {"bad array length", "*-5\r\n"},
      {"too many elements", "*" + std::to_string(ReplyReader::kMaxArrayElements + 1) + "\r\n"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyReader reader;
    // Feed accepts these bytes; the fault is reported by Next, when the reply is parsed.
    ASSERT_TRUE(reader.Feed(c.bytes.data(), c.bytes.size()).ok());
    EXPECT_FALSE(reader.Next().ok());
    // A well-formed reply doesn't revive the reader: after one failure both Feed and Next keep
    // failing.
    EXPECT_FALSE(reader.Feed("+OK\r\n", 5).ok());
    EXPECT_FALSE(reader.Next().ok());
  }
}

TEST(RedisReplies, AReplyLargerThanTheBoundIsRefusedBeforeItIsBuffered) {
  ReplyReader reader;
  std::string head = "$" + std::to_string(ReplyReader::kMaxPendingBytes) + "\r\n";
  ASSERT_TRUE(reader.Feed(head.data(), head.size()).ok());
  std::string chunk(1 << 20, 'x');
  bool refused = false;
  // The loop offers more than kMaxPendingBytes in total and then ends by itself, so a reader
  // without a bound fails the final check instead of looping forever.
  for (std::size_t fed = head.size(); fed <= ReplyReader::kMaxPendingBytes + chunk.size();
       fed += chunk.size()) {
    if (!reader.Feed(chunk.data(), chunk.size()).ok()) {
      refused = true;
      break;
    }
    // While the bytes still fit, waiting for the rest of the reply is no error, so the refusal has
    // to come from Feed.
    ASSERT_TRUE(reader.Next().ok());
  }
  EXPECT_TRUE(refused);
}

TEST(RedisCommands, ArraysOfBulkStrings) {
  EXPECT_EQ(EncodeCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
  // The lengths count bytes, NUL included. The expected text adds up as 4 + 9 + 7 + 10 + 6 = 36,
  // with the empty argument still sent as "$0".
  EXPECT_EQ(EncodeCommand({"SET", "k", std::string_view("a\r\n\0", 4), ""}),
            std::string("*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\n\0\r\n$0\r\n\r\n", 36));
  // What we encode, Redis's own reader reads back.
  auto back = ReadAll(EncodeCommand({"a", "bc"}), 3);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].elements[1].Text(), "bc");
}

TEST(RedisUrls, AddressesAndRefusals) {
  struct Case {
    std::string url;
    // When false, the fields after it are not compared.
    bool ok;
    std::string host;
    unsigned short port;
    std::string user, password;
    int database;
    std::string display;
  } cases[] = {
      {"redis://127.0.0.1:6380/2", true, "127.0.0.1", 6380, "", "", 2, "redis://127.0.0.1:6380/2"},
      {"redis://cache", true, "cache", 6379, "", "", 0, "redis://cache:6379/0"},
      {"redis://:s%40cret@h:1/", true, "h", 1, "", "s@cret", 0, "redis://:***@h:1/0"},
      {"redis://tw:pw@h/15", true, "h", 6379, "tw", "pw", 15, "redis://tw:***@h:6379/15"},
      {"redis://[::1]:7000", true, "::1", 7000, "", "", 0, "redis://[::1]:7000/0"},
      {"http://h:6379", false, "", 0, "", "", 0, ""},
      {"redis://", false, "", 0, "", "", 0, ""},
      {"redis://h:0", false, "", 0, "", "", 0, ""},
      {"redis://h:65536", false, "", 0, "", "", 0, ""},
      {"redis://h:", false, "", 0, "", "", 0, ""},
      {"redis://h:12x", false, "", 0, "", "", 0, ""},
      {"redis://h/db", false, "", 0, "", "", 0, ""},
      {"redis://user@h", false, "", 0, "", "", 0, ""},
      {"redis://:%4@h", false, "", 0, "", "", 0, ""},
      {"redis://[::1", false, "", 0, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto address = ParseUrl(c.url);
    ASSERT_EQ(address.ok(), c.ok);
    if (!c.ok) {
      // rfind with position 0 can match at the start only, so this tests for a prefix; the reason
      // after the parenthesis is left open.
      EXPECT_EQ(address.error().text.rfind("nodeRedisURL is not a redis:// URL (", 0), 0u);
      continue;
    }
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->user, c.user);
    EXPECT_EQ(address->password, c.password);
    EXPECT_EQ(address->database, c.database);
    // Display fills in the default port 6379 and database 0, puts the brackets back around an IPv6
    // host and shows "***" for a password.
    EXPECT_EQ(address->Display(), c.display);
  }
}

}  // namespace
}  // namespace cluster::redis
