// WebSocket conformance over real sockets, modelled on the Autobahn test
// suite's sections 1-7 and 9: each row is what a client sends (frames built
// byte by byte) and what RFC 6455 has the server answer. The session is
// the recording feature's echo: a text message comes back as "echo:" and
// its first 64 bytes.
//
// Where the server deliberately differs from Autobahn's expectations the
// row says why. The differences that run through the whole table:
// - Binary messages are read and dropped, never echoed: no feature speaks
//   binary.
// - Messages are limited to 51,200 bytes (Autobahn goes up to 16 MiB): a
//   larger message, or a frame that declares more, closes with 1009.
// - A close frame's status code is echoed, its reason is not.
// - Rows that Autobahn sends in one write and whose echo "may or may not"
//   arrive (a message followed at once by a bad frame or a close) are sent
//   in two steps here: a message still being handled when the session
//   ends gets no answer, which the RFC allows.
//
// A row ends in one of two ways: the server's close frame with the row's
// code followed by the end of the TCP connection, or (kStaysOpen) the
// session still answering a ping and then completing a close handshake.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raw_ws_client.hpp"
#include "recording_feature.hpp"
#include "test_server.hpp"
#include "ws_frames.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---- client frames

std::string Frame(std::uint8_t first, std::string payload) {
  return ClientFrame(first, std::move(payload));
}
std::string Text(std::string s, bool fin = true) {
  return Frame(fin ? 0x81 : 0x01, std::move(s));
}
std::string Cont(std::string s, bool fin = true) {
  return Frame(fin ? 0x80 : 0x00, std::move(s));
}
std::string Binary(std::string s, bool fin = true) {
  return Frame(fin ? 0x82 : 0x02, std::move(s));
}
std::string Ping(std::string s = {}) {
  return Frame(0x89, std::move(s));
}
std::string Pong(std::string s = {}) {
  return Frame(0x8A, std::move(s));
}
std::string CloseFrame(int code, std::string reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return Frame(0x88, payload + reason);
}
template <class... Parts>
std::string Cat(Parts... parts) {
  return (std::string() + ... + parts);
}

// A payload of `n` bytes that starts with its size ("n=126*****...").
std::string Sized(std::size_t n, char fill = '*') {
  std::string s = "n=" + std::to_string(n);
  if (s.size() > n) s.resize(n);
  s.resize(n, fill);
  return s;
}

// `message` in text fragments of `size` bytes (the last one may be shorter).
std::string Fragmented(const std::string& message, std::size_t size, std::uint8_t opcode = 0x1) {
  std::string out;
  for (std::size_t at = 0; at < message.size() || at == 0; at += size) {
    bool last = at + size >= message.size();
    std::uint8_t first = static_cast<std::uint8_t>((at == 0 ? opcode : 0x0) | (last ? 0x80 : 0));
    out += Frame(first, message.substr(at, size));
    if (last) break;
  }
  return out;
}

// ---- server frames

struct Expected {
  std::uint8_t opcode;
  std::string payload;
};
Expected Echo(const std::string& message) {
  return {0x1, "echo:" + message.substr(0, 64)};
}
Expected PongOf(std::string payload) {
  return {0xA, std::move(payload)};
}

// ---- the table

struct Step {
  std::string send;
  std::vector<Expected> expect;  // in this order, before anything else
  std::size_t chunk = 0;         // > 0: written that many bytes at a time
};

constexpr int kStaysOpen = 0;

struct Case {
  std::string id;    // the Autobahn case it follows
  std::string what;  // what the client sends
  std::vector<Step> steps;
  int close = kStaysOpen;  // else the code of the server's close frame (1005: none)
};

struct Conformance : ::testing::Test {
  std::shared_ptr<RecordingFeature> echo = std::make_shared<RecordingFeature>("sv");
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    TestServerOptions options;
    options.features = {nullptr, nullptr, echo};
    server = std::make_unique<TestServer>(std::move(options));
    common::Status started = server->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  void TearDown() override {
    // Every row's session has left the registry.
    if (server) {
      EXPECT_TRUE(WaitFor([&] { return server->Server().Hub().SessionCount() == 0; }));
      (void)server->Stop();
    }
    server.reset();
  }

  static std::string Show(const ServerFrame& f) {
    std::string text = "opcode " + std::to_string(f.opcode) + (f.fin ? "" : " (no FIN)") +
                       " payload [" + f.payload.substr(0, 80) + "]";
    if (f.opcode == 0x8) text += " code " + std::to_string(f.CloseCode());
    return text;
  }

  // Reads the next frame and checks it is `e` (a whole, unmasked frame).
  static void ExpectFrame(RawWsClient& client, const Expected& e, const std::string& where) {
    auto frame = client.ReadFrame(5s);
    ASSERT_TRUE(frame.ok()) << where << ": " << frame.error().text;
    EXPECT_TRUE(frame->fin && frame->rsv == 0 && !frame->masked) << where << ": " << Show(*frame);
    EXPECT_EQ(frame->opcode, e.opcode) << where << ": " << Show(*frame);
    EXPECT_EQ(frame->payload, e.payload) << where << ": " << Show(*frame);
  }

  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE("case " + c.id + ": " + c.what);
      auto client = RawWsClient::Connect(server->Port(), "/svwr");
      ASSERT_TRUE(client.ok()) << client.error().text;
      RawWsClient& ws = **client;
      for (std::size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        // A failed send is fine once the server may have closed.
        (void)ws.Send(step.send, step.chunk);
        for (std::size_t i = 0; i < step.expect.size(); ++i) {
          ExpectFrame(ws, step.expect[i],
                      "step " + std::to_string(s + 1) + " frame " + std::to_string(i + 1));
          if (::testing::Test::HasFailure()) return;
        }
      }
      if (c.close == kStaysOpen) {
        // Still served: a ping is answered, a close handshake completes.
        ASSERT_TRUE(ws.Send(Ping("still open?")).ok());
        ExpectFrame(ws, PongOf("still open?"), "the closing ping");
        ASSERT_TRUE(ws.Send(CloseFrame(1000)).ok());
        ExpectFrame(ws, {0x8, std::string("\x03\xE8", 2)}, "the close answer");
      } else {
        auto frame = ws.ReadFrame(5s);
        ASSERT_TRUE(frame.ok()) << "no close frame: " << frame.error().text;
        EXPECT_EQ(frame->opcode, 0x8) << Show(*frame);
        EXPECT_EQ(frame->CloseCode(), c.close) << Show(*frame);
      }
      // Nothing follows the close frame: the server ends the connection.
      auto after = ws.ReadFrame(5s);
      EXPECT_FALSE(after.ok()) << "after the close: " << Show(*after);
      if (!after.ok()) {
        EXPECT_EQ(after.error().text, "closed");
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
};

// 1. Framing: text and binary messages of the sizes around each length
// form (7-bit, 16-bit, 64-bit).
TEST_F(Conformance, Framing) {
  std::vector<Case> cases;
  const std::size_t sizes[] = {0, 125, 126, 127, 128, 51200};
  int n = 1;
  for (std::size_t size : sizes) {
    std::string m = Sized(size);
    cases.push_back({"1.1." + std::to_string(n),
                     "text of " + std::to_string(size) + " bytes",
                     {{Text(m), {Echo(m)}}}});
    // Binary messages are dropped: nothing comes back.
    cases.push_back({"1.2." + std::to_string(n),
                     "binary of " + std::to_string(size) + " bytes",
                     {{Binary(Sized(size, '\xFE')), {}}}});
    ++n;
  }
  // Autobahn echoes 65,535 and 65,536 bytes; the limit here is 51,200.
  cases.push_back(
      {"1.1.7", "text of 65,535 bytes (above the limit)", {{Text(Sized(65535)), {}}}, 1009});
  cases.push_back({"1.1.8",
                   "text of 65,536 bytes (64-bit length, above the limit)",
                   {{ClientFrame(0x81, Sized(65536), 127), {}}},
                   1009});
  cases.push_back({"1.1.9",
                   "text of 51,200 bytes written in 997-byte pieces",
                   {{Text(Sized(51200)), {Echo(Sized(51200))}, 997}}});
  cases.push_back(
      {"1.2.7", "binary of 65,535 bytes (above the limit)", {{Binary(Sized(65535)), {}}}, 1009});
  cases.push_back({"1.2.8",
                   "binary of 51,200 bytes written in 997-byte pieces",
                   {{Binary(Sized(51200)), {}, 997}}});
  cases.push_back({"1.3.1",
                   "text with a 16-bit length form for 5 bytes (not minimal: allowed)",
                   {{ClientFrame(0x81, "short", 126), {Echo("short")}}}});
  cases.push_back({"1.3.2",
                   "text with a 64-bit length form for 5 bytes (not minimal: allowed)",
                   {{ClientFrame(0x81, "short", 127), {Echo("short")}}}});
  cases.push_back({"1.3.3",
                   "unmasked text frame (a client must mask)",
                   {{ClientFrame(0x81, "plain", 0, std::nullopt, false), {}}},
                   1002});
  cases.push_back({"1.3.4",
                   "64-bit length with the most significant bit set",
                   {{ClientFrame(0x81, "", 127, 0x8000000000000000ULL), {}}},
                   1002});
  Run(cases);
}

// 2. Pings and pongs.
TEST_F(Conformance, PingsAndPongs) {
  const std::string binary("\x00\xFF\xFE\xFD\xFC\xFB\x00\xFF", 8);
  std::string tenPings;
  std::vector<Expected> tenPongs;
  for (int i = 0; i < 10; ++i) {
    std::string p = "payload-" + std::to_string(i);
    tenPings += Ping(p);
    tenPongs.push_back(PongOf(p));
  }
  std::vector<Case> cases = {
      {"2.1", "ping without payload", {{Ping(), {PongOf("")}}}},
      {"2.2", "ping with a text payload", {{Ping("Hello, world!"), {PongOf("Hello, world!")}}}},
      {"2.3", "ping with a binary payload", {{Ping(binary), {PongOf(binary)}}}},
      {"2.4", "ping with 125 bytes", {{Ping(Sized(125)), {PongOf(Sized(125))}}}},
      {"2.5",
       "ping with 126 bytes (control frames hold 125 at most)",
       {{ClientFrame(0x89, Sized(126)), {}}},
       1002},
      {"2.6",
       "ping with 125 bytes written one byte at a time",
       {{Ping(Sized(125)), {PongOf(Sized(125))}, 1}}},
      {"2.7", "unsolicited pong without payload", {{Pong(), {}}}},
      {"2.8", "unsolicited pong with payload", {{Pong("unsolicited pong payload"), {}}}},
      {"2.9",
       "unsolicited pong, then ping",
       {{Pong("unsolicited") + Ping("ping payload"), {PongOf("ping payload")}}}},
      {"2.10", "10 pings in one write", {{tenPings, tenPongs}}},
      {"2.11", "10 pings written one byte at a time", {{tenPings, tenPongs, 1}}},
  };
  Run(cases);
}

// 3. Reserved bits: no extension is negotiated, so any RSV bit fails the
// connection. The bits as Autobahn numbers them: 4 = RSV1, 2 = RSV2, 1 = RSV3.
TEST_F(Conformance, ReservedBits) {
  auto withRsv = [](std::uint8_t first, int rsv) {
    return static_cast<std::uint8_t>(first | (rsv << 4));
  };
  std::vector<Case> cases = {
      {"3.1", "text with RSV = 1", {{Frame(withRsv(0x81, 1), "Hello, world!"), {}}}, 1002},
      {"3.2",
       "text, then text with RSV = 2 and a ping",
       {{Text("Hello, world!"), {Echo("Hello, world!")}},
        {Frame(withRsv(0x81, 2), "Hello, world!") + Ping(), {}}},
       1002},
      {"3.3",
       "text, then text with RSV = 3 and a ping, one byte at a time",
       {{Text("Hello, world!"), {Echo("Hello, world!")}},
        {Frame(withRsv(0x81, 3), "Hello, world!") + Ping(), {}, 1}},
       1002},
      {"3.4",
       "text, then text with RSV = 4 and a ping",
       {{Text("Hello, world!"), {Echo("Hello, world!")}},
        {Frame(withRsv(0x81, 4), "Hello, world!") + Ping(), {}}},
       1002},
      {"3.5", "binary with RSV = 5", {{Frame(withRsv(0x82, 5), "\xFF\xFE"), {}}}, 1002},
      {"3.6", "ping with RSV = 6", {{Frame(withRsv(0x89, 6), "Hello, world!"), {}}}, 1002},
      {"3.7", "close with RSV = 7", {{Frame(withRsv(0x88, 7), ""), {}}}, 1002},
  };
  Run(cases);
}

// 4. Opcodes: the reserved data (3-7) and control (11-15) opcodes fail the
// connection, before or after a message that was echoed.
TEST_F(Conformance, ReservedOpcodes) {
  std::vector<Case> cases;
  int n = 1;
  for (std::uint8_t opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
    std::string section = opcode < 8 ? "4.1." : "4.2.";
    std::string id = section + std::to_string(opcode < 8 ? n : n - 5);
    std::string name = "opcode " + std::to_string(opcode);
    auto reserved = Frame(static_cast<std::uint8_t>(0x80 | opcode), n % 2 ? "" : "payload");
    if ((n - 1) % 5 < 2) {
      cases.push_back({id, name, {{reserved, {}}}, 1002});
    } else {
      cases.push_back({id,
                       "text, then " + name + " and a ping",
                       {{Text("Hello, world!"), {Echo("Hello, world!")}}, {reserved + Ping(), {}}},
                       1002});
    }
    ++n;
  }
  Run(cases);
}

// 5. Fragmentation.
TEST_F(Conformance, Fragmentation) {
  const std::string f1 = "fragment1", f2 = "fragment2";
  const std::string twoFragments = Text(f1, false) + Cont(f2);
  const std::string withPing = Text(f1, false) + Ping("ping payload") + Cont(f2);
  const std::string orphan = Cont(f1) + Text(f2);
  const std::string orphanOpen = Cont(f1, false) + Cont(f2) + Text("fragment3");
  std::vector<Case> cases = {
      {"5.1", "ping in two fragments", {{Frame(0x09, f1) + Cont(f2), {}}}, 1002},
      {"5.2", "pong in two fragments", {{Frame(0x0A, f1) + Cont(f2), {}}}, 1002},
      {"5.3", "text in two fragments", {{twoFragments, {Echo(f1 + f2)}}}},
      {"5.4",
       "text in two fragments, two writes",
       {{Text(f1, false), {}}, {Cont(f2), {Echo(f1 + f2)}}}},
      {"5.5", "text in two fragments, one byte at a time", {{twoFragments, {Echo(f1 + f2)}, 1}}},
      {"5.6",
       "text in two fragments with a ping between",
       {{withPing, {PongOf("ping payload"), Echo(f1 + f2)}}}},
      {"5.7",
       "the same, one frame per write",
       {{Text(f1, false), {}},
        {Ping("ping payload"), {PongOf("ping payload")}},
        {Cont(f2), {Echo(f1 + f2)}}}},
      {"5.8",
       "the same, one byte at a time",
       {{withPing, {PongOf("ping payload"), Echo(f1 + f2)}, 1}}},
      {"5.9", "continuation (FIN) with nothing to continue, then text", {{orphan, {}}}, 1002},
      {"5.11", "the same, one byte at a time", {{orphan, {}, 1}}, 1002},
      {"5.12",
       "continuation (no FIN) with nothing to continue, then text",
       {{orphanOpen, {}}},
       1002},
      {"5.14", "the same, one byte at a time", {{orphanOpen, {}, 1}}, 1002},
      {"5.15",
       "text in two fragments, then a continuation (no FIN) and a new text",
       {{twoFragments, {Echo(f1 + f2)}}, {Cont("fragment3", false) + Text("fragment4"), {}}},
       1002},
      {"5.18",
       "text (no FIN), then a new text instead of a continuation",
       {{Text(f1, false) + Text(f2), {}}},
       1002},
      {"5.19",
       "text in five fragments with two pings between, one frame per write",
       {{Text("fragment1", false), {}},
        {Cont("fragment2", false), {}},
        {Ping("pongme 1!"), {PongOf("pongme 1!")}},
        {Cont("fragment3", false), {}},
        {Cont("fragment4", false), {}},
        {Ping("pongme 2!"), {PongOf("pongme 2!")}},
        {Cont("fragment5"), {Echo("fragment1fragment2fragment3fragment4fragment5")}}}},
      {"5.20",
       "the same in one write",
       {{Text("fragment1", false) + Cont("fragment2", false) + Ping("pongme 1!") +
             Cont("fragment3", false) + Cont("fragment4", false) + Ping("pongme 2!") +
             Cont("fragment5"),
         {PongOf("pongme 1!"), PongOf("pongme 2!"),
          Echo("fragment1fragment2fragment3fragment4fragment5")}}}},
      {"5.21",
       "a close frame between fragments",
       {{Text(f1, false) + CloseFrame(1000) + Cont(f2), {}}},
       1000},
  };
  Run(cases);
}

// 6. UTF-8 in text messages: a message that is not valid UTF-8 fails the
// connection with 1007. The whole message is checked once it is complete,
// not fragment by fragment (Autobahn's 6.4 "fail fast" rows): the
// connection still fails, a frame or a message later than Autobahn prefers,
// which its "non-strict" outcome accepts.
TEST_F(Conformance, Utf8) {
  const std::string hello =
      "Hello-\xC2\xB5@\xC3\x9F\xC3\xB6\xC3\xA4\xC3\xBC\xC3\xA0\xC3\xA1-UTF-8!!";
  const std::string kosme = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";
  const std::string badKosme = kosme + "\xED\xA0\x80" + "edited";
  std::vector<Case> cases = {
      {"6.1.1", "empty text", {{Text(""), {Echo("")}}}},
      {"6.1.2",
       "three empty fragments",
       {{Text("", false) + Cont("", false) + Cont(""), {Echo("")}}}},
      {"6.1.3",
       "empty, non-empty, empty fragments",
       {{Text("", false) + Cont("middle frame payload", false) + Cont(""),
         {Echo("middle frame payload")}}}},
      {"6.2.1", "valid UTF-8 in one frame", {{Text(hello), {Echo(hello)}}}},
      {"6.2.2",
       "valid UTF-8 in two fragments split at a code point",
       {{Text(hello.substr(0, 13), false) + Cont(hello.substr(13)), {Echo(hello)}}}},
      {"6.2.3", "valid UTF-8 written one byte at a time", {{Text(hello), {Echo(hello)}, 1}}},
      {"6.2.4",
       "valid UTF-8 in one fragment per byte (code points split)",
       {{Fragmented(kosme, 1), {Echo(kosme)}}}},
      {"6.3.1", "invalid UTF-8 (a surrogate) in one frame", {{Text(badKosme), {}}}, 1007},
      {"6.3.2", "the same in one fragment per byte", {{Fragmented(badKosme, 1), {}}}, 1007},
      {"6.4.1",
       "invalid first fragment: the failure comes with the last one",
       {{Text(kosme + "\xF4\x90\x80\x80", false) + Ping("checked later"),
         {PongOf("checked later")}},
        {Cont("edited"), {}}},
       1007},
      {"6.4.2",
       "invalid second fragment (no FIN), then the last",
       {{Text(kosme, false) + Cont("\xF4\x90\x80\x80", false) + Cont("edited"), {}}},
       1007},
  };
  // Single sequences (Autobahn 6.5-6.23): valid ones are echoed, the others
  // fail with 1007.
  struct Sequence {
    const char* id;
    std::string bytes;
    bool valid;
  };
  const Sequence sequences[] = {
      {"6.5.1", kosme, true},
      {"6.6.1", "\xCE", false},
      {"6.6.2", "\xCE\xBA", true},
      {"6.6.3", "\xCE\xBA\xE1", false},
      {"6.6.4", "\xCE\xBA\xE1\xBD", false},
      {"6.6.5", "\xCE\xBA\xE1\xBD\xB9", true},
      {"6.7.1", std::string("\x00", 1), true},  // first of each length
      {"6.7.2", "\xC2\x80", true},
      {"6.7.3", "\xE0\xA0\x80", true},
      {"6.7.4", "\xF0\x90\x80\x80", true},
      {"6.8.1", "\xF8\x88\x80\x80\x80", false},  // 5 and 6 bytes
      {"6.8.2", "\xFC\x84\x80\x80\x80\x80", false},
      {"6.9.1", "\x7F", true},  // last of each length
      {"6.9.2", "\xDF\xBF", true},
      {"6.9.3", "\xEF\xBF\xBF", true},
      {"6.9.4", "\xF4\x8F\xBF\xBF", true},
      {"6.10.1", "\xF7\xBF\xBF\xBF", false},  // above U+10FFFF
      {"6.11.1", "\xED\x9F\xBF", true},       // U+D7FF
      {"6.11.2", "\xEE\x80\x80", true},       // U+E000
      {"6.11.3", "\xEF\xBF\xBD", true},       // U+FFFD
      {"6.11.5", "\xF4\x90\x80\x80", false},  // U+110000
      {"6.12.1", "\x80", false},              // unexpected continuation bytes
      {"6.12.2", "\xBF", false},
      {"6.12.3", "\x80\xBF", false},
      {"6.13.1", "\xC0 \xC1 ", false},  // lonely start bytes
      {"6.13.2", "\xE0 \xEF ", false},
      {"6.13.3", "\xF0 \xF4 ", false},
      {"6.14.1", "\xC0", false},  // last byte missing
      {"6.14.2", "\xE0\x80", false},
      {"6.14.3", "\xDF", false},
      {"6.14.4", "\xEF\xBF", false},
      {"6.14.5", "\xF4\x8F\xBF", false},
      {"6.16.1", "\xFE", false},  // impossible bytes
      {"6.16.2", "\xFF", false},
      {"6.16.3", "\xFE\xFE\xFF\xFF", false},
      {"6.17.1", "\xC0\xAF", false},  // overlong "/"
      {"6.17.2", "\xE0\x80\xAF", false},
      {"6.17.3", "\xF0\x80\x80\xAF", false},
      {"6.18.1", "\xC1\xBF", false},  // largest overlong forms
      {"6.18.2", "\xE0\x9F\xBF", false},
      {"6.18.3", "\xF0\x8F\xBF\xBF", false},
      {"6.19.1", "\xC0\x80", false},  // overlong NUL
      {"6.19.2", "\xE0\x80\x80", false},
      {"6.20.1", "\xED\xA0\x80", false},  // single UTF-16 surrogates
      {"6.20.2", "\xED\xAD\xBF", false},
      {"6.20.3", "\xED\xBF\xBF", false},
      {"6.21.1", "\xED\xA0\x80\xED\xB0\x80", false},  // paired surrogates
      {"6.21.2", "\xED\xAF\xBF\xED\xBF\xBF", false},
      {"6.22.1", "\xEF\xBF\xBE", true},  // noncharacters are valid
      {"6.22.2", "\xF4\x8F\xBF\xBE", true},
      {"6.23.1", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
  };
  for (const Sequence& s : sequences) {
    std::string what = std::string(s.valid ? "valid" : "invalid") + " sequence";
    if (s.valid) {
      cases.push_back({s.id, what, {{Text(s.bytes), {Echo(s.bytes)}}}});
    } else {
      cases.push_back({s.id, what, {{Text(s.bytes), {}}}, 1007});
    }
  }
  Run(cases);
}

// 7. Close handling: the client's close is answered with a close frame
// that repeats its status code (1005 on this side: no code when the
// client's had none), nothing is read or sent after it, and the server
// ends the TCP connection.
TEST_F(Conformance, CloseHandling) {
  const std::string badReason =
      "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80\x65\x64\x69\x74\x65\x64";
  std::vector<Case> cases = {
      {"7.1.1",
       "text, then close 1000",
       {{Text("Hello, world!"), {Echo("Hello, world!")}}, {CloseFrame(1000), {}}},
       1000},
      {"7.1.2", "two close frames", {{CloseFrame(1000) + CloseFrame(1000), {}}}, 1000},
      {"7.1.3", "close, then ping: no pong", {{CloseFrame(1000) + Ping("no pong"), {}}}, 1000},
      {"7.1.4", "close, then text: no echo", {{CloseFrame(1000) + Text("no echo"), {}}}, 1000},
      {"7.1.5",
       "text fragment, close, the last fragment",
       {{Text("fragment1", false) + CloseFrame(1000) + Cont("fragment2"), {}}},
       1000},
      {"7.3.1", "close without payload: answered without code", {{Frame(0x88, ""), {}}}, 1005},
      {"7.3.2", "close with a 1-byte payload", {{Frame(0x88, "\x03"), {}}}, 1002},
      {"7.3.3", "close 1000 without reason", {{CloseFrame(1000), {}}}, 1000},
      {"7.3.4",
       "close 1000 with a reason (the reason is not echoed)",
       {{CloseFrame(1000, "Hello World!"), {}}},
       1000},
      {"7.3.5", "close 1000 with a 123-byte reason", {{CloseFrame(1000, Sized(123)), {}}}, 1000},
      {"7.3.6",
       "close 1000 with a 124-byte reason (payload above 125)",
       {{ClientFrame(0x88, std::string("\x03\xE8", 2) + Sized(124)), {}}},
       1002},
      {"7.5.1",
       "close 1000 with a reason that is not UTF-8",
       {{CloseFrame(1000, badReason), {}}},
       1007},
  };
  // Codes a peer may send are echoed. 1012-1014 were registered after the
  // RFC (older Autobahn releases count them invalid).
  int n = 1;
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000,
                   3999, 4000, 4999})
    cases.push_back({"7.7." + std::to_string(n++),
                     "close " + std::to_string(code),
                     {{CloseFrame(code), {}}},
                     code});
  // Codes never sent in a close frame (1004-1006, 1015), unassigned or out
  // of range fail with 1002 (Autobahn's 7.13 leaves 5000 and 65535 to the
  // implementation).
  n = 1;
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
    cases.push_back({"7.9." + std::to_string(n++),
                     "close " + std::to_string(code),
                     {{CloseFrame(code), {}}},
                     1002});
  Run(cases);
}

// 9. Limits: large messages (up to the 51,200-byte limit; Autobahn goes to
// 16 MiB), many fragments, small writes and many messages.
TEST_F(Conformance, Limits) {
  const std::string big = Sized(51200);
  const std::string tooBig = Sized(51201);
  std::vector<Case> cases = {
      {"9.1.1", "text of 51,200 bytes", {{Text(big), {Echo(big)}}}},
      {"9.1.2", "text of 51,201 bytes", {{Text(tooBig), {}}}, 1009},
      {"9.1.3",
       "a text frame declaring 16 MiB: refused on its header",
       {{ClientFrame(0x81, Sized(1000), 127, 16u << 20), {}}},
       1009},
      {"9.2.1", "binary of 51,200 bytes (dropped)", {{Binary(big), {}}}},
      {"9.2.2", "binary of 51,201 bytes", {{Binary(tooBig), {}}}, 1009},
      {"9.3.10",
       "51,201 bytes of text in 4 KB fragments: refused at the fragment that crosses",
       {{Fragmented(tooBig, 4096), {}}},
       1009},
  };
  int n = 1;
  for (std::size_t fragment : {64, 256, 1024, 4096, 16384, 51200}) {
    cases.push_back({"9.3." + std::to_string(n),
                     "51,200 bytes of text in " + std::to_string(fragment) + "-byte fragments",
                     {{Fragmented(big, fragment), {Echo(big)}}}});
    cases.push_back({"9.4." + std::to_string(n),
                     "51,200 bytes of binary in " + std::to_string(fragment) + "-byte fragments",
                     {{Fragmented(big, fragment, 0x2), {}}}});
    ++n;
  }
  n = 1;
  for (std::size_t chunk : {64, 128, 256, 512, 1024, 2048}) {
    cases.push_back({"9.5." + std::to_string(n++),
                     "51,200 bytes of text written " + std::to_string(chunk) + " bytes at a time",
                     {{Text(big), {Echo(big)}, chunk}}});
  }
  // 1000 messages, each sent once the previous one's echo is back (as
  // Autobahn measures round trips); 1000 binary messages in one write get
  // no answer.
  n = 1;
  for (std::size_t size : {0, 16, 64, 256, 1024, 4096}) {
    std::string manyBinary;
    std::vector<Step> roundTrips;
    for (int i = 0; i < 1000; ++i) {
      std::string m = std::to_string(i) + ":" + Sized(size);
      roundTrips.push_back({Text(m), {Echo(m)}});
      manyBinary += Binary(m);
    }
    cases.push_back({"9.7." + std::to_string(n),
                     "1000 texts of " + std::to_string(size) + " bytes, one round trip each",
                     roundTrips});
    cases.push_back({"9.8." + std::to_string(n),
                     "1000 binaries of " + std::to_string(size) + " bytes in one write",
                     {{manyBinary, {}}}});
    ++n;
  }
  // Pipelined: 200 texts in one write get 200 echoes in order. A session
  // queues at most 256 outgoing messages and drops the rest, so a client
  // that pipelines more requests than that before reading may lose replies
  // when the session's writer falls behind its reader (seen on a loaded
  // machine): a bound on each session's memory, not a protocol rule.
  {
    std::string many;
    std::vector<Expected> echoes;
    for (int i = 0; i < 200; ++i) {
      std::string m = std::to_string(i) + ":" + Sized(256);
      many += Text(m);
      echoes.push_back(Echo(m));
    }
    cases.push_back({"9.9.1", "200 texts of 256 bytes in one write", {{many, echoes}}});
  }
  Run(cases);
}

}  // namespace
}  // namespace testsupport
