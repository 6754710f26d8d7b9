// The reader of client frames on hostile input: each case is a byte
// sequence as an attacker or a broken client sends it, and the outcome the
// session acts on (a close code, or the messages read).
#include "integratedServer/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ws_frames.hpp"

namespace integratedServer::ws {
namespace {

// The limit counts a message's payload summed over its fragments, without frame headers: the table
// accepts 51199 + 1 bytes and refuses 1 + 51200.
constexpr std::size_t kLimit = 51200;
using testsupport::ClientFrame;

// With failCode 0 and needsMore false, reading stopped at a close frame or at the exact end of the
// input. Events read before a failure stay in the lists.
struct Outcome {
  std::vector<std::string> messages;
  std::vector<std::string> controls;  // "ping:<payload>", "pong", "close:<code>"
  std::uint16_t failCode = 0;
  bool needsMore = false;
};

// Feeds the whole input at once, as one read of the socket would deliver it.
Outcome Read(std::string input) {
  Outcome out;
  FrameReader reader(kLimit);
  std::size_t at = 0;
  for (;;) {
    // Next takes a mutable pointer, so Read works on its own copy of the input and the table's
    // strings stay as written.
    auto* data = reinterpret_cast<std::uint8_t*>(input.data() + at);
    FrameReader::Event e = reader.Next(data, input.size() - at);
    // Advance before the switch: the kNeedMore checks compare against what is left after the
    // consumed bytes.
    at += e.consumed;
    switch (e.kind) {
      case FrameReader::Kind::kNeedMore:
        // A caller waits for `needed` bytes before it calls again; a value no larger than what is
        // already there would make it spin without progress.
        EXPECT_GT(e.needed, input.size() - at);
        // 14 is the longest header of a client frame: 2 bytes, 8 of extended length, 4 of mask.
        // However large the declared length, the reader may ask for at most 51214 bytes.
        EXPECT_LE(e.needed, kLimit + 14);
        out.needsMore = true;
        return out;
      case FrameReader::Kind::kNothing:
        break;
      case FrameReader::Kind::kText:
        // The text comes from the reader and not from the event, since a message can span several
        // frames.
        out.messages.push_back(reader.TakeMessage());
        break;
      case FrameReader::Kind::kPing:
        out.controls.push_back("ping:" + std::string(e.payload));
        break;
      case FrameReader::Kind::kPong:
        out.controls.push_back("pong");
        break;
      case FrameReader::Kind::kClose:
        out.controls.push_back("close:" + std::to_string(e.code));
        return out;
      case FrameReader::Kind::kFail:
        out.failCode = e.code;
        return out;
    }
    // Checked after the switch, so even empty input reaches Next once, and input that ends on a
    // frame boundary returns without needsMore.
    if (at == input.size()) return out;
  }
}

std::string CloseFrame(std::uint16_t code, std::string reason = {}) {
  // The code goes first in network byte order: 1005 is 0x03ED, sent as 0x03 0xED. The braces make
  // a string of two characters; parentheses would mean a count and a fill character.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ClientFrame(0x88, payload + reason);
}

// The first byte given to ClientFrame holds the FIN bit (0x80), the reserved bits (0x70) and the
// opcode: 0x01 opens a fragmented text, 0x00 continues it, 0x80 ends it. Messages are compared by
// count, not by content.
TEST(FrameReader, HostileFramesTable) {
  const std::string big(kLimit, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::uint16_t failCode;        // 0: no failure
    std::size_t messages;          // text messages read before the outcome
    // Left out, it demands that no control event came at all, since each recorded one is a
    // non-empty string.
    std::string lastControl = {};  // last control event, if any
  } cases[] = {
      // The crash: a fragment, then a continuation declaring 2^64-1 bytes.
      {"continuation declaring 2^64-1",
       ClientFrame(0x01, "a") + ClientFrame(0x00, "", 127, UINT64_MAX), kCloseProtocolError, 0},
      {"continuation declaring 2^63",
       ClientFrame(0x01, "a") + ClientFrame(0x00, "", 127, 1ULL << 63), kCloseProtocolError, 0},
      {"continuation declaring 2^63-1 wraps no sum",
       ClientFrame(0x01, "a") + ClientFrame(0x00, "", 127, (1ULL << 63) - 1), kCloseMessageTooBig,
       0},
      {"continuation that just passes the limit", ClientFrame(0x01, "a") + ClientFrame(0x80, big),
       kCloseMessageTooBig, 0},
      {"fragments exactly at the limit", ClientFrame(0x01, big.substr(1)) + ClientFrame(0x80, "a"),
       0, 1},
      {"single frame at the limit", ClientFrame(0x81, big), 0, 1},
      {"single frame one past the limit", ClientFrame(0x81, big + "x"), kCloseMessageTooBig, 0},
      {"single frame declaring 2^64-1", ClientFrame(0x81, "", 127, UINT64_MAX), kCloseProtocolError,
       0},
      {"unmasked frame", ClientFrame(0x81, "hi", 0, std::nullopt, false), kCloseProtocolError, 0},
      {"reserved bit 1", ClientFrame(0xC1, "hi"), kCloseProtocolError, 0},
      {"reserved bits 2 and 3", ClientFrame(0xB1, "hi"), kCloseProtocolError, 0},
      {"reserved data opcode 3", ClientFrame(0x83, "hi"), kCloseProtocolError, 0},
      {"reserved control opcode 0xB", ClientFrame(0x8B, ""), kCloseProtocolError, 0},
      {"continuation with no message", ClientFrame(0x80, "hi"), kCloseProtocolError, 0},
      {"new text inside a fragmented message", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"),
       kCloseProtocolError, 0},
      {"fragmented ping", ClientFrame(0x09, "p"), kCloseProtocolError, 0},
      {"ping of 126 bytes", ClientFrame(0x89, std::string(126, 'p')), kCloseProtocolError, 0},
      {"ping of 125 bytes in the 16-bit form", ClientFrame(0x89, std::string(125, 'p'), 126), 0, 0,
       "ping:" + std::string(125, 'p')},
      {"ping between fragments",
       ClientFrame(0x01, "he") + ClientFrame(0x89, "x") + ClientFrame(0x80, "llo"), 0, 1, "ping:x"},
      {"invalid UTF-8 in text", ClientFrame(0x81, "\xC0\xAF"), kCloseInvalidPayload, 0},
      {"surrogate in text", ClientFrame(0x81, "\xED\xA0\x80"), kCloseInvalidPayload, 0},
      {"UTF-8 split across fragments", ClientFrame(0x01, "\xE2\x82") + ClientFrame(0x80, "\xAC"), 0,
       1},
      {"binary message dropped", ClientFrame(0x82, "\xFF\xFE") + ClientFrame(0x81, "t"), 0, 1},
      {"close with one byte", ClientFrame(0x88, "\x03"), kCloseProtocolError, 0},
      {"close with code 1005", CloseFrame(1005), kCloseProtocolError, 0},
      {"close with code 999", CloseFrame(999), kCloseProtocolError, 0},
      {"close with code 5000", CloseFrame(5000), kCloseProtocolError, 0},
      {"close with invalid UTF-8 reason", CloseFrame(1000, "\xFF"), kCloseInvalidPayload, 0},
      {"close with code 4000 and a reason", CloseFrame(4000, "bye"), 0, 0, "close:4000"},
      {"empty close", ClientFrame(0x88, ""), 0, 0, "close:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Read(c.input);
    EXPECT_EQ(out.failCode, c.failCode);
    EXPECT_EQ(out.messages.size(), c.messages);
    EXPECT_EQ(out.controls.empty() ? std::string() : out.controls.back(), c.lastControl);
  }
}

TEST(FrameReader, HeadersAndPayloadsArrivingByteByByte) {
  // The ping sits between the two fragments of "hello" and must not disturb them. 300 bytes exceed
  // the 125 that fit the short length field, so the extended length arrives split as well.
  std::string input = ClientFrame(0x01, "hel") + ClientFrame(0x89, "p") + ClientFrame(0x80, "lo") +
                      ClientFrame(0x81, std::string(300, 'y'));
  // One reader serves all calls: consumed bytes are erased from the buffer, so it must keep the
  // unfinished message itself.
  FrameReader reader(kLimit);
  std::string buffer;
  std::vector<std::string> messages;
  std::size_t fed = 0;
  while (fed < input.size()) {
    buffer += input[fed++];
    // One byte can complete a frame, so events are drained until the reader asks for more. After a
    // complete frame the buffer is empty, and Next must answer zero bytes with kNeedMore or this
    // loop would not end.
    for (;;) {
      // The pointer is taken anew each time, because appending may move the buffer and erasing
      // shifts its content.
      auto e = reader.Next(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
      buffer.erase(0, e.consumed);
      if (e.kind == FrameReader::Kind::kNeedMore) break;
      if (e.kind == FrameReader::Kind::kText) messages.push_back(reader.TakeMessage());
      // Leaves the test at once; going on after a failure could repeat it forever.
      ASSERT_NE(e.kind, FrameReader::Kind::kFail);
    }
  }
  // ASSERT, because the lines below index both messages.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "hello");
  EXPECT_EQ(messages[1], std::string(300, 'y'));
}

}  // namespace
}  // namespace integratedServer::ws
