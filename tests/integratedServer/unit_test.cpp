// Pure parts of the integrated server: port choice, allow-list, feature
// choice, durations, access log records, WebSocket frames.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "feature_slots.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/allow_list.hpp"
#include "integratedServer/feature_choice.hpp"
#include "integratedServer/ports.hpp"
#include "integratedServer/websocket_protocol.hpp"

namespace integratedServer {
namespace {

using namespace std::chrono_literals;

// Checks the server's decision logic without opening a socket: a test builds plain values or a
// common::http::Request, hands them to one function or small object, and compares the result with
// literals. The tables run many rows through the same assertions, so several loops add the row's
// input to the failure message. Requests are built anew for the feature and handshake cases, so
// one case can't affect the next. The tests set up no shared state, and their order doesn't
// matter.
TEST(PortRange, TableOfValues) {
  struct Case {
    // A nodePort that is set wins: "8080" with "4000,4002" gives 8080 to 8080. With both texts
    // empty the range is 3001 to 3001. Blanks around the numbers are accepted in portRange but not
    // in nodePort.
    std::string nodePort, portRange;
    // Empty when the row expects a refusal; only then is the error text compared. Reversed bounds
    // are put in order, so "4010,4000" gives 4000 to 4010. The bounds may differ by 1000 at most:
    // "3000,4000" passes and "3000,4001" is refused.
    std::optional<PortRange> range;
    std::string error;
  } cases[] = {
      {"", "", PortRange{3001, 3001}, ""},
      {"8080", "4000,4002", PortRange{8080, 8080}, ""},
      {"0", "", PortRange{0, 0}, ""},
      {"80x", "", {}, "nodePort [80x] in rserver.conf is not a port number"},
      {" 8080", "", {}, "nodePort [ 8080] in rserver.conf is not a port number"},
      {"", "4010,4000", PortRange{4000, 4010}, ""},
      {"", " 4000 , +4002 ", PortRange{4000, 4002}, ""},
      {"", "3000,4000", PortRange{3000, 4000}, ""},
      {"", "4000", {}, "the port range specification is wrong. PortRange=(start port), (end port)"},
      {"",
       "4000,4001,4002",
       {},
       "the port range specification is wrong. PortRange=(start port), (end port)"},
      {"", "4000,abc", {}, "the port range specification is wrong. Specify an integer"},
      {"", "4000,", {}, "the port range specification is wrong. Specify an integer"},
      {"",
       "1023,2000",
       {},
       "the port range specification is wrong. Well-known ports(0-1023) and negative values cannot "
       "be specified"},
      {"",
       "-5000,2000",
       {},
       "the port range specification is wrong. Well-known ports(0-1023) and negative values cannot "
       "be specified"},
      {"",
       "3000,4001",
       {},
       "the port range specification is wrong. Port ranges above 1000 cannot be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodePort + " | " + c.portRange);
    auto got = GetPortRange(c.nodePort, c.portRange);
    if (c.range) {
      // Must be fatal, because the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, *c.range);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(PortRange, URLWithPortReplacesEverythingAfterTheLastColon) {
  EXPECT_EQ(URLWithPort("https://example.com:3001", 4002), "https://example.com:4002");
  // The last colon stands before 3001, so the path behind the port goes too.
  EXPECT_EQ(URLWithPort("http://h:3001/path/x", 8080), "http://h:8080");
  // Without a colon nothing is cut and the port is appended.
  EXPECT_EQ(URLWithPort("hostname", 4000), "hostname:4000");
}

TEST(PortRange, AddressInUseIsRecognisedByItsCode) {
  EXPECT_TRUE(IsErrorAddressAlreadyInUse(
      common::Error("x", std::error_code(EADDRINUSE, std::system_category()))));
  // make_error_code yields the generic category, while the case above uses the system category;
  // both must be recognised.
  EXPECT_TRUE(IsErrorAddressAlreadyInUse(
      common::Error("x", std::make_error_code(std::errc::address_in_use))));
  // The text speaks of an address in use but the code is EACCES, so the text must not decide.
  EXPECT_FALSE(IsErrorAddressAlreadyInUse(
      common::Error("address already in use", std::error_code(EACCES, std::system_category()))));
}

TEST(AllowList, LoopbackNameAddsBothLoopbackAddresses) {
  EXPECT_EQ(GetArrayOfAllowHttpIPs("localhost"),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_EQ(GetArrayOfAllowHttpIPs("10.0.0.1,fe80::1, 10.0.0.2,host"),
            (std::vector<std::string>{"10.0.0.1", "fe80::1", " 10.0.0.2", "host"}));
  EXPECT_EQ(GetArrayOfAllowHttpIPs("192.168.0.1,localhost"),
            (std::vector<std::string>{"192.168.0.1", "localhost", "127.0.0.1", "::1"}));
}

// With nullopt the request has no header at all, which is a different case from a header with an
// empty value.
common::http::Request Offer(std::optional<std::string> protocols) {
  common::http::Request r;
  if (protocols) r.headers.Add("Sec-WebSocket-Protocol", *protocols);
  return r;
}

// With tidewire's three declarations, in its order.
TEST(FeatureChoice, FirstHeaderElementsComparedExactly) {
  // The values double as positions in the list from FeatureSlots, so their order must match the
  // order of that list.
  enum FeatureKind { kWebMeeting, kGPTCollaboration, kSmartViewer };
  const integratedServer::FeatureList features = testsupport::FeatureSlots{}.List();
  const FeatureChoice choice(features);
  // Turns the chosen feature back into its position by comparing pointers, so that a row can name
  // the expected feature by enumerator.
  auto ChooseFeature = [&](const common::http::Request& request) {
    const integratedServer::SessionFeature* bound = choice.Choose(request);
    integratedServer::Feature* chosen = bound ? bound->feature : nullptr;
    for (std::size_t i = 0; i < features.size(); ++i)
      if (features[i].get() == chosen) return static_cast<FeatureKind>(i);
    return static_cast<FeatureKind>(-1);
  };
  struct Case {
    // Elements are split at commas without trimming, so "other, echo-protocol" holds "
    // echo-protocol" and matches nothing. An offer without a match falls to kSmartViewer. When two
    // elements match, their order in the header doesn't decide: echo-protocol wins although it
    // stands second.
    std::optional<std::string> offer;
    FeatureKind kind;
  } cases[] = {
      {"echo-protocol", kWebMeeting},
      {"other,echo-protocol", kWebMeeting},
      {"other, echo-protocol", kSmartViewer},
      {"Echo-Protocol", kSmartViewer},
      {"gpt-collaboration-protocol", kGPTCollaboration},
      {"gpt-collaboration-protocol,echo-protocol", kWebMeeting},
      {"", kSmartViewer},
      {std::nullopt, kSmartViewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.value_or("(none)"));
    EXPECT_EQ(ChooseFeature(Offer(c.offer)), c.kind);
  }
  // Only the first header counts.
  auto r = Offer("chat");
  r.headers.Add("Sec-WebSocket-Protocol", "echo-protocol");
  // If the two headers were joined, echo-protocol would match as the second element and give
  // kWebMeeting.
  EXPECT_EQ(ChooseFeature(r), kSmartViewer);
}

TEST(AccessLog, DurationsLikeTheGoDurationText) {
  struct Case {
    // The unit follows the size, and trailing zeros of the fraction are dropped: 1500ns prints as
    // 1.5 microseconds. From one minute on, the smaller units stay even when zero, as in "1h0m0s".
    // 3723s + 4ms splits into 3600s, 120s and 3.004s, giving "1h2m3.004s". The bytes C2 B5 are the
    // micro sign in UTF-8.
    std::chrono::nanoseconds span;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {15us, "15\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1234us, "1.234ms"},
      {100ms, "100ms"},
      {2500ms, "2.5s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-1500us, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.span), c.text);
}

TEST(AccessLog, RecordLayoutAndClientAddress) {
  common::http::Request r;
  r.method = "GET";
  r.path = "/api";
  r.query = "a=1&b=2";
  r.version = "HTTP/1.1";
  r.remote = {boost::asio::ip::make_address("192.0.2.7"), 50000};
  r.headers.Add("User-Agent", "agent/1.0");
  // The client's port is left out of the record, and the query is joined to the path with a
  // question mark.
  EXPECT_EQ(AccessLogRecord(r, 200, 1234us),
            "- [192.0.2.7] \"GET /api?a=1&b=2 HTTP/1.1\" 200 1.234ms [agent/1.0] \"\"\n");

  // Headers are added step by step to the same request, so each check shows which source outranks
  // the ones before: X-Real-Ip beats the remote address, and the first X-Forwarded-For element
  // beats both. Blanks around the address are trimmed.
  r.headers.Add("X-Real-Ip", " 198.51.100.2 ");
  EXPECT_EQ(ClientAddress(r), "198.51.100.2");
  r.headers.Add("X-Forwarded-For", " 203.0.113.9 , 10.0.0.1");
  EXPECT_EQ(ClientAddress(r), "203.0.113.9");

  common::http::Request v6;
  v6.remote = {boost::asio::ip::make_address("::1"), 1};
  EXPECT_EQ(ClientAddress(v6), "::1");
  // The endpoint form needs brackets, because the port's colon would otherwise blend into the IPv6
  // address.
  EXPECT_EQ(common::http::FormatEndpoint(v6.remote), "[::1]:1");
}

TEST(WebSocketProtocol, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketProtocol, FrameHeadersRoundTripAtLengthBoundaries) {
  // 125 is the last length that fits the 7-bit field, 65535 the last for the 16-bit extension; the
  // values next to them catch an off-by-one in either direction.
  for (std::size_t length : {0u, 125u, 126u, 65535u, 65536u, 51201u}) {
    // 14 bytes hold the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    std::uint8_t header[14];
    std::size_t n = ws::EncodeFrameHeader(ws::kText, length, header);
    ws::FrameHeader parsed;
    ASSERT_EQ(ws::ParseFrameHeader(header, n, parsed), n);
    EXPECT_TRUE(parsed.fin);
    EXPECT_FALSE(parsed.masked);
    EXPECT_EQ(parsed.opcode, ws::kText);
    EXPECT_EQ(parsed.payloadLength, length);
    // One byte short must return 0, which tells the caller that the header isn't complete yet.
    EXPECT_EQ(ws::ParseFrameHeader(header, n - 1, parsed), 0u);
  }
}

TEST(WebSocketProtocol, HandshakeChecks) {
  // Returns a new request each time, so each case below differs from a valid handshake in one
  // header only.
  auto valid = [] {
    common::http::Request r;
    // Upgrade is one element of a list here, so comparing the whole header value would refuse a
    // valid request.
    r.headers.Add("Connection", "keep-alive, Upgrade");
    r.headers.Add("Upgrade", "WebSocket");
    r.headers.Add("Sec-WebSocket-Version", "13");
    r.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    return r;
  };
  // An empty result means the handshake is accepted; otherwise it holds the HTTP status.
  EXPECT_FALSE(ws::CheckHandshake(valid()).has_value());
  for (const char* name : {"Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}) {
    auto r = valid();
    r.headers.Remove(name);
    EXPECT_EQ(ws::CheckHandshake(r), 400) << name;
  }
  auto blank = valid();
  // A key of blanks counts as missing.
  blank.headers.Set("Sec-WebSocket-Key", "  ");
  EXPECT_EQ(ws::CheckHandshake(blank), 400);
  auto version = valid();
  version.headers.Set("Sec-WebSocket-Version", "8");
  EXPECT_EQ(ws::CheckHandshake(version), 400);

  auto refusal = ws::HandshakeRefusal(400);
  EXPECT_EQ(refusal.status, 400);
  EXPECT_EQ(refusal.headers.Get("Sec-Websocket-Version"), "13");
  EXPECT_EQ(refusal.body, "Bad Request\n");
}

TEST(WebSocketFrames, UnmaskingMatchesTheBytewiseRuleAtEveryOffsetAndLength) {
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  // The offset is the position in the mask at which the data starts, as when a payload is unmasked
  // in pieces.
  for (std::size_t offset = 0; offset < 4; ++offset) {
    // Sizes just below, at and above multiples of eight show errors where an implementation that
    // works in 8-byte words passes to single bytes.
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 23u, 1000u}) {
      std::vector<std::uint8_t> data(size), expected(size);
      for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        // With offset 3, byte 0 is 3 ^ 0x78 = 0x7B, and byte 1 wraps to mask[0]: 0x0A ^ 0x12 =
        // 0x18.
        expected[i] = data[i] ^ mask[(offset + i) & 3];
      }
      ws::ApplyMask(data.data(), size, mask, offset);
      EXPECT_EQ(data, expected) << "offset " << offset << " size " << size;
    }
  }
}

}  // namespace
}  // namespace integratedServer
