// The web meeting end to end: real WebSocket connections to the real
// server, the webhook stand-in on loopback checking what it receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "execution/outbound.hpp"
#include "logger/logger.hpp"
#include "loopback_server.hpp"
#include "test_server.hpp"
#include "webhook_standin.hpp"
#include "webmeeting/feature.hpp"
#include "ws_client.hpp"

namespace webmeeting {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kMetadata =
    R"({\"session\":\"s 1&x\",\"token\":\"t+2\",\"room\":\"r\"})";

// One browser: a WebSocket on "/signaling" offering "echo-protocol".
struct Peer {
  std::unique_ptr<testsupport::WsClient> ws;
  std::string user;
  // Given by the server; empty until Join or the test reads it from a join notice.
  std::string id;

  void Send(std::string_view text) {
    // A failed ASSERT returns from Send but does not end the calling test.
    auto sent = ws->SendText(text);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
  }
  // The next text message, or "<error text>".
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    auto r = ws->ReceiveText(timeout);
    // The angle brackets keep an error apart from message text, so a timeout shows up in a
    // comparison as "<timeout>".
    return r.ok() ? *r : "<" + r.error().text + ">";
  }
  // True when nothing has arrived: after a pause (for notices on their way),
  // an unknown action's reply must be the next message. (A timed-out read
  // would end the test client's connection.)
  bool Quiet() {
    std::this_thread::sleep_for(200ms);
    Send(R"({"action":"probe"})");
    // A message that did arrive is read here in place of the probe's reply, which makes the result
    // false. That message is then used up.
    return Next() == R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"probe"})";
  }
};

// The frame that chair and normal members get when p joins, compared as text. p.id has to be set
// before the call.
std::string JoinNotice(const Peer& p) {
  return R"({"type":"receive_push","data":{"SID_USER":")" + p.user + R"(","client_id":")" + p.id +
         R"(","cmd":"update_member_connection","type":"connect"}})";
}

class WebMeeting : public ::testing::Test {
 protected:
  void Start(Options options = {}, std::map<std::string, std::string> config = {}) {
    // Five seconds is taken to mean that the test did not choose a deadline. It is raised to 20 s,
    // so that peers on a slow machine are not cut off while they join; realDeadline_ keeps it at
    // five.
    if (options.authDeadline == std::chrono::seconds(5) && !realDeadline_)
      options.authDeadline = 20s;
    if (!options.iceServers) {
      // The directory does not exist, so Load's result is ignored and the list is made from the
      // host, user and password given here. The URLs with ice001.example.net in a later test come
      // from them.
      auto ice = std::make_shared<IceServerConfig>();
      (void)ice->Load(std::filesystem::temp_directory_path().string() + "/no-such-dir-h7",
                      {"example.net", "turnuser", "turnpass"});
      options.iceServers = ice;
    }
    if (!options.transport) options.transport = outbound_.Cgi();
    // Like the options above, the URL is filled in just where the test left it open.
    if (options.webhookURL.empty()) options.webhookURL = hook_.Url();
    // The fixture shares the feature with the server, so that tests can look into its Dataset and
    // its ICE list.
    feature_ = std::make_shared<Feature>(std::move(options));
    testsupport::TestServerOptions serverOptions;
    serverOptions.features.webMeeting = feature_;
    serverOptions.config = std::move(config);
    serverOptions.context = outbound_.context;
    server_ = std::make_unique<testsupport::TestServer>(std::move(serverOptions));
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  Peer Open(std::string user = "") {
    auto ws = testsupport::WsClient::Connect(server_->Port(), "/signaling", "echo-protocol");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    return Peer{ws.ok() ? std::move(*ws) : nullptr, std::move(user), ""};
  }

  std::string ConnectText(const Peer& p, const std::string& role, const std::string& meeting) {
    // metadata is JSON inside a JSON string, which is why kMetadata has its quotes escaped
    // already.
    return R"({"action":"connect","connect_id":")" + meeting + R"(","user_id":")" + p.user +
           R"(","role":")" + role + R"(","metadata":")" + std::string(kMetadata) + R"("})";
  }

  // Authenticates `p` into `meeting`; reads its reply and its own join
  // notice (in either order) and the join notice of every member in
  // `members`. `quality` is the reply's expected "data".
  void Join(Peer& p, const std::string& role, const std::string& meeting,
            std::vector<Peer*> members = {},
            const std::string& quality = R"({"Resolution":"","FrameRate":""})") {
    // Counted before sending, so the wait at the end is for this peer's request and not satisfied
    // by an earlier one.
    std::size_t before = hook_.Requests().size();
    p.Send(ConnectText(p, role, meeting));
    std::string first = p.Next(), second = p.Next();
    std::string reply = R"({"data":)" + quality + R"(,"result":"ok","type":"connect"})";
    // The message that is not the reply is taken as the notice, whichever came first.
    std::string notice = first == reply ? second : first;
    EXPECT_THAT((std::vector<std::string>{first, second}), ::testing::Contains(reply));
    auto parsed = common::json::DecodeObject(notice);
    ASSERT_TRUE(parsed.ok()) << notice;
    // The connect reply carries no id, so it is read from the notice.
    p.id = std::string(parsed->at("data").at("client_id").as_string());
    EXPECT_EQ(notice, JoinNotice(p));
    // Reading the notice off the members keeps their streams in step. A member left out of the
    // list would find the notice in its next read.
    for (Peer* member : members) EXPECT_EQ(member->Next(), JoinNotice(p)) << member->user;
    ASSERT_TRUE(hook_.WaitForRequests(before + 1));
  }

  std::string OfferFrom(const Peer& from, const std::string& data) {
    // data has to be given in the form the server writes, with sorted keys and escapes. The ICE
    // list is taken from the feature, so the text matches whatever Start configured.
    return R"({"client_id":")" + from.id + R"(","data":)" + data + R"(,"iceServers":)" +
           feature_->IceServers().JSON() + R"(,"type":"offer","user_id":")" + from.user + R"("})";
  }

  testsupport::HttpResponse Api(const std::string& target, const std::string& body) {
    auto r = testsupport::HttpRequest(server_->Port(), "POST", "/api",
                                      {{"x-vcmeet-target", target}}, body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    // After a failed request the caller gets a default response; the failure itself is already
    // recorded by the line above.
    return r.ok() ? *r : testsupport::HttpResponse{};
  }

  // Read by Start, so a test has to set it before calling Start.
  bool realDeadline_ = false;
  support::WebhookStandIn hook_;
  execution::Outbound outbound_ = execution::MakeOutbound();
  std::shared_ptr<Feature> feature_;
  // Declared last and so destroyed first, while the feature, the outbound client and the webhook
  // still exist.
  std::unique_ptr<testsupport::TestServer> server_;
};

TEST_F(WebMeeting, MainRoadThreeMembersOfferAnswerCandidatesLinksAndLeave) {
  hook_.SetResponder([](const support::WebhookRequest& r) {
    if (r.body.find("connection.destroyed") != std::string::npos) return support::WebhookAnswer{};
    return support::WebhookAnswer{200, R"({"allowed":true,"event_metadata":{"seat":7}})"};
  });
  Start();
  const std::string meeting = "room 1&2";
  Peer a = Open("ua"), b = Open("ub"), c = Open("uc");
  Join(a, "chair", meeting);
  // The list names the members present so far, who get the notice of the new one.
  Join(b, "normal", meeting, {&a});
  Join(c, "normal", meeting, {&a, &b});

  // What the webhook received: members in key order, escapes, multistream.
  auto requests = hook_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/scripts/vcor/vcmeethook.exe");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // The webhook gets connect_id and the session and token values escaped as in a URL query: "room
  // 1&2" becomes "room+1%262" and "t+2" becomes "t%2B2". The metadata keys are sorted, so room
  // comes first although it was sent last.
  EXPECT_EQ(
      requests[0].body,
      R"({"client_id":")" + a.id +
          R"(","connect_id":"room+1%262","metadata":"{\"room\":\"r\",\"session\":\"s+1%26x\",\"token\":\"t%2B2\"}","multistream":false,"role":"chair","user_id":"ua"})");

  // Offerable peers: the members that were there when each one joined.
  std::string userIDMap;
  {
    // Ids are made by the server, so their order is not known beforehand; the map sorts them as
    // the reply does.
    std::map<std::string, std::string> sorted{{a.id, "ua"}, {b.id, "ub"}, {c.id, "uc"}};
    for (const auto& [id, user] : sorted)
      userIDMap += (userIDMap.empty() ? "{\"" : ",\"") + id + "\":\"" + user + "\"";
    userIDMap += "}";
  }
  auto offerable = [&](Peer& p, const std::string& offerTo) {
    // offerTo holds the peers that joined earlier, while userIDMap names the three members whoever
    // asks.
    p.Send(R"({"action":"get_offerable_clients","taskID":"task-)" + p.user + R"("})");
    return p.Next() == R"({"iceServers":)" + feature_->IceServers().JSON() + R"(,"offerTo":)" +
                           offerTo + R"(,"result":"ok","taskID":"task-)" + p.user +
                           R"(","type":"get_offerable_clients","userIDMap":)" + userIDMap + "}";
  };
  EXPECT_TRUE(offerable(a, "[]"));
  EXPECT_TRUE(offerable(b, "[\"" + a.id + "\"]"));
  // The same two ids in id order, not in order of joining.
  std::string ab =
      a.id < b.id ? "[\"" + a.id + "\",\"" + b.id + "\"]" : "[\"" + b.id + "\",\"" + a.id + "\"]";
  EXPECT_TRUE(offerable(c, ab));
  EXPECT_THAT(
      feature_->IceServers().JSON(),
      HasSubstr(
          R"("urls":["stun:ice001.example.net:3478","turn:ice001.example.net:3478"],"credential":"turnpass","username":"turnuser")"));

  // Offer, answer and candidates relayed byte for byte.
  const std::string sdp = R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1 <&>","type":"offer"})";
  c.Send(R"({"action":"offer","client_id":")" + a.id + R"(","data":)" + sdp + "}");
  EXPECT_EQ(c.Next(), R"({"result":"ok","type":"sent_offer"})");
  EXPECT_EQ(
      a.Next(),
      OfferFrom(c,
                R"({"sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1 \u003c\u0026\u003e","type":"offer"})"));
  a.Send(R"({"action":"answer","client_id":")" + c.id + R"(","data":{"type":"answer","sdp":"x"}})");
  EXPECT_EQ(a.Next(), R"({"result":"ok","type":"sent_answer"})");
  // Sent with type before sdp, received with the keys sorted. An answer carries no ICE servers and
  // no user_id, unlike an offer.
  EXPECT_EQ(c.Next(), R"({"client_id":")" + a.id +
                          R"(","data":{"sdp":"x","type":"answer"},"type":"answer"})");
  a.Send(R"({"action":"exchange_candidate","client_id":")" + c.id +
         R"(","data":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0"}})");
  EXPECT_EQ(a.Next(), R"({"result":"ok","type":"sent_exchange_candidate"})");
  EXPECT_EQ(
      c.Next(),
      R"({"client_id":")" + a.id +
          R"(","data":{"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0"},"type":"exchange_candidate"})");
  // Re-offering (renegotiation) is relayed again.
  c.Send(R"({"action":"offer","client_id":")" + a.id + R"(","data":{}})");
  EXPECT_EQ(c.Next(), R"({"result":"ok","type":"sent_offer"})");
  EXPECT_EQ(a.Next(), OfferFrom(c, "{}"));

  // Links: C started with A and B; B started with A. B stops with A.
  for (auto [from, to] : {std::pair{&c, &a}, std::pair{&c, &b}, std::pair{&b, &a}}) {
    // The reply goes to the sender alone. The other side is not told that a link has started, or
    // its later reads would be off by one.
    from->Send(R"({"action":"webrtc_started","client_id":")" + to->id + R"("})");
    EXPECT_EQ(from->Next(),
              R"({"client_id":")" + to->id + R"(","result":"ok","type":"webrtc_started"})");
  }
  EXPECT_TRUE(offerable(c, ab));  // started links stay offerable
  // Ends B's link to A, which decides what A hears when B leaves below.
  b.Send(R"({"action":"stop_webrtc","client_id":")" + a.id + R"(","reconnect":true})");
  EXPECT_EQ(b.Next(), R"({"result":"ok","type":"stop_webrtc"})");
  EXPECT_EQ(a.Next(), R"({"client_id":")" + b.id + R"(","reconnect":true,"type":"stop_webrtc"})");

  // C leaves: A and B (both started with C) are told once each.
  ASSERT_TRUE(c.ws->Close().ok());
  // reconnect is false in a stop caused by a closed connection, whereas B's own stop above passed
  // on the true it was sent with.
  std::string stop = R"({"client_id":")" + c.id + R"(","reconnect":false,"type":"stop_webrtc"})";
  EXPECT_EQ(a.Next(), stop);
  EXPECT_EQ(b.Next(), stop);
  // Three connect requests came before, so the fourth is C's closing event.
  ASSERT_TRUE(hook_.WaitForRequests(4));
  EXPECT_EQ(
      hook_.Requests()[3].body,
      R"({"client_id":")" + c.id +
          R"(","connect_id":"room 1\u00262","event_metadata":{"seat":7},"type":"connection.destroyed"})");
  // B leaves with its link to A stopped: A hears nothing.
  ASSERT_TRUE(b.ws->Close().ok());
  ASSERT_TRUE(hook_.WaitForRequests(5));
  // B had stopped the link itself, so its leaving has nothing more to report to A.
  EXPECT_TRUE(a.Quiet());
  ASSERT_TRUE(a.ws->Close().ok());
  ASSERT_TRUE(hook_.WaitForRequests(6));
  // The arrival of the closing event does not prove that the clean-up is done, so the state is
  // polled. The meeting has to go along with its last member.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::shared_lock lock(feature_->Dataset().Mutex);
    return feature_->Dataset().Connections.empty() && feature_->Dataset().Meetings.empty();
  }));
}

TEST_F(WebMeeting, AuthenticationFailuresAnswerWithTheirReplies) {
  Start();
  struct Case {
    const char* name;
    std::string message;
    std::optional<support::WebhookAnswer> answer;  // nullopt: webhook not called
    std::string reply;
  };
  // Closes the message: the cases that use it leave their object open.
  const std::string meta = R"(,"metadata":")" + std::string(kMetadata) + R"("})";
  // The reply's type tells the stages apart. A bad connect_id and a refusal by the webhook are
  // answered as "connect", with DATA_INVALID or the refusal's reason ("unknown" if it gave none).
  // Bad metadata, a failed webhook call and an unusable answer are answered as "connection". The
  // string "yes" is not accepted for "allowed", which has to be a boolean.
  const Case cases[] = {
      {"no connect_id", R"({"action":"connect","user_id":"u")" + meta, std::nullopt,
       R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})"},
      {"connect_id a number", R"({"action":"connect","connect_id":5)" + meta, std::nullopt,
       R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})"},
      {"empty connect_id", R"({"action":"connect","connect_id":"")" + meta, std::nullopt,
       R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})"},
      {"metadata missing", R"({"action":"connect","connect_id":"m"})", std::nullopt,
       R"({"result":"ng","type":"connection"})"},
      {"metadata not JSON", R"({"action":"connect","connect_id":"m","metadata":"{x"})",
       std::nullopt, R"({"result":"ng","type":"connection"})"},
      {"metadata without token",
       R"({"action":"connect","connect_id":"m","metadata":"{\"session\":\"s\"}"})", std::nullopt,
       R"({"result":"ng","type":"connection"})"},
      {"session a number",
       R"({"action":"connect","connect_id":"m","metadata":"{\"session\":1,\"token\":\"t\"}"})",
       std::nullopt, R"({"result":"ng","type":"connection"})"},
      {"webhook 500", R"({"action":"connect","connect_id":"m")" + meta,
       support::WebhookAnswer{500, "oops"},
       R"({"reason":"AUTH_WEBHOOK_FAILURE","result":"ng","type":"connection"})"},
      {"answer not an object", R"({"action":"connect","connect_id":"m")" + meta,
       support::WebhookAnswer{200, "[1]"},
       R"({"reason":"AUTH_WEBHOOK_FAILURE","result":"ng","type":"connection"})"},
      {"allowed missing", R"({"action":"connect","connect_id":"m")" + meta,
       support::WebhookAnswer{200, R"({"allowed":"yes"})"},
       R"({"result":"ng","type":"connection"})"},
      {"refused without reason", R"({"action":"connect","connect_id":"m")" + meta,
       support::WebhookAnswer{200, R"({"allowed":false})"},
       R"({"reason":"unknown","result":"ng","type":"connect"})"},
      {"refused with reason", R"({"action":"connect","connect_id":"m")" + meta,
       support::WebhookAnswer{200, R"({"allowed":false,"reason":"NO <SEAT>"})"},
       R"({"reason":"NO \u003cSEAT\u003e","result":"ng","type":"connect"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's answer goes to "connect"; the closing event is accepted
    // (a 500 would have it retried).
    if (c.answer)
      hook_.SetResponder([a = *c.answer](const support::WebhookRequest& r) {
        if (r.body.find("connection.destroyed") != std::string::npos)
          return support::WebhookAnswer{};
        return a;
      });
    std::size_t before = hook_.Requests().size();
    Peer p = Open("u");
    p.Send(c.message);
    EXPECT_EQ(p.Next(), c.reply);
    // A failed (or refused) connection stays open, unregistered and
    // without a deadline: its signalling fails for want of a meeting.
    p.Send(R"({"action":"get_offerable_clients","taskID":"t"})");
    EXPECT_EQ(p.Next(),
              R"({"reason":"DATA_INVALID","result":"ng","type":"get_offerable_clients"})");
    // The reply to the connect has been read by now, so a webhook call made for it is already
    // counted.
    std::size_t authRequests = hook_.Requests().size() - before;
    EXPECT_EQ(authRequests, c.answer ? 1u : 0u);
    ASSERT_TRUE(p.ws->Close().ok());
    // Never authenticated: the event goes out with empty ids.
    ASSERT_TRUE(hook_.WaitForRequests(before + authRequests + 1));
    EXPECT_EQ(
        hook_.Requests().back().body,
        R"({"client_id":"","connect_id":"","event_metadata":{},"type":"connection.destroyed"})");
  }
  std::shared_lock lock(feature_->Dataset().Mutex);
  EXPECT_TRUE(feature_->Dataset().Connections.empty());
  EXPECT_TRUE(feature_->Dataset().Meetings.empty());
  // Session ids and tokens never reach a log.
  for (const char* file : {"rserver.log", "error.log"}) {
    // The session is looked for both as the client sent it and in the URL-escaped form used
    // towards the webhook.
    std::string log = server_->ReadLog(file);
    EXPECT_EQ(log.find("s 1&x"), std::string::npos) << file;
    EXPECT_EQ(log.find("s+1%26x"), std::string::npos) << file;
    EXPECT_EQ(log.find("t+2"), std::string::npos) << file;
  }
}

// Browsers send "data" as JSON.stringify writes it; the relayed frame holds
// it in the wire form (keys sorted, escapes and numbers as the encoder
// writes them), whether the message was read in place or decoded.
TEST_F(WebMeeting, RelayedDataIsInTheWireForm) {
  Start();
  Peer a = Open("ua"), b = Open("ub");
  Join(a, "chair", "m1");
  Join(b, "normal", "m1", {&a});
  struct Case {
    std::string data;     // as sent
    std::string relayed;  // in the frame B receives
  } cases[] = {
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"})",
       R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0","usernameFragment":"u"})"},
      {R"({"type":"answer","sdp":"v=0\r\na=x:<\u0041>\/\ud83d\ude00\r\n"})",
       "{\"sdp\":\"v=0\\r\\na=x:\\u003cA\\u003e/\xF0\x9F\x98\x80\\r\\n\",\"type\":\"answer\"}"},
      {" { \"n\" : [ 1.50, -0, 1e21, 0.0000001 ] , \"m\" : { \"b\":1, \"a\":2, \"b\":3 } } ",
       R"({"m":{"a":2,"b":3},"n":[1.5,-0,1e+21,1e-7]})"},
      {R"({"n":0e1000000000})", R"({"n":0})"},  // left to the decoder
      {R"("not an object")", "null"},
  };
  for (const auto& c : cases) {
    a.Send(R"({"data":)" + c.data + R"(,"client_id":")" + b.id +
           R"(","action":"exchange\u005fcandidate"})");
    EXPECT_EQ(a.Next(), R"({"result":"ok","type":"sent_exchange_candidate"})");
    EXPECT_EQ(b.Next(), R"({"client_id":")" + a.id + R"(","data":)" + c.relayed +
                            R"(,"type":"exchange_candidate"})")
        << c.data;
  }
  // The last "data" of a message counts, as the decoder keeps it.
  a.Send(R"({"action":"exchange_candidate","data":{"x":1},"client_id":")" + b.id +
         R"(","data":{"y":2}})");
  EXPECT_EQ(a.Next(), R"({"result":"ok","type":"sent_exchange_candidate"})");
  // The first object is dropped whole; the two are not merged.
  EXPECT_EQ(b.Next(),
            R"({"client_id":")" + a.id + R"(","data":{"y":2},"type":"exchange_candidate"})");
}

TEST_F(WebMeeting, SignallingFailureRepliesOfEachHandler) {
  Start();
  // loner connects but does not authenticate, so it belongs to no meeting.
  Peer a = Open("ua"), b = Open("ub"), x = Open("ux"), loner = Open();
  Join(a, "chair", "m1");
  Join(b, "normal", "m1", {&a});
  // A second meeting, for the case of a peer that exists but cannot be addressed from "m1".
  Join(x, "chair", "other");
  struct Case {
    Peer* from;
    std::string message;
    std::string reply;
  };
  // The cases run in order on the same connections, so state carries over from one to the next.
  // Actions are matched by exact case, and an offer, answer or candidate has to name a member of
  // the sender's own meeting. An await_request to an unknown user is still answered ok, and input
  // that is not a JSON object gets a reply without a type.
  const Case cases[] = {
      {&a, R"({"action":"Offer","client_id":"x"})",
       R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"Offer"})"},
      {&a, R"({"action":"dance"})", R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"dance"})"},
      {&a, R"({"action":"offer","data":{}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})"},
      {&a, R"({"action":"answer","client_id":"nobody","data":{}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"answer"})"},
      {&a, R"({"action":"exchange_candidate","client_id":")" + x.id + R"(","data":{}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"exchange_candidate"})"},
      {&loner, R"({"action":"offer","client_id":")" + a.id + R"(","data":{}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})"},
      {&a, R"({"action":"get_offerable_clients","taskID":7})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"get_offerable_clients"})"},
      {&loner, R"({"action":"webrtc_started","client_id":"q"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"webrtc_started"})"},
      {&a, R"({"action":"webrtc_started"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"webrtc_started"})"},
      // B does not offer to C-like peers that joined later: nothing changes.
      {&a, R"({"action":"webrtc_started","client_id":")" + b.id + R"("})",
       R"({"client_id":")" + b.id + R"(","result":"ok","type":"webrtc_started"})"},
      {&loner, R"({"action":"stop_webrtc","client_id":"q"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"stop_webrtc"})"},
      {&a, R"({"action":"stop_webrtc","client_id":true})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"stop_webrtc"})"},
      {&a, R"({"action":"stop_webrtc","client_id":")" + b.id + R"("})",
       R"({"result":"ok","type":"stop_webrtc"})"},
      {&a, R"({"action":"request_video_quality"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"request_video_quality"})"},
      {&a, R"({"action":"request_video_quality","param":{"data":[]}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"request_video_quality"})"},
      {&a, R"({"action":"request_video_quality","param":{"data":{"frameRate":"30"}}})",
       R"({"reason":"DATA_INVALID","result":"ok","type":"request_video_quality"})"},
      {&loner,
       R"({"action":"request_video_quality","param":{"data":{"resolution":"r","frameRate":"f"}}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"request_video_quality"})"},
      {&a, R"({"action":"await_request","param":{"data":{"_user_id":"ub"}}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"await_request"})"},
      {&a, R"({"action":"await_request","param":{"data":{"_awaitID":"1"}}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"await_request"})"},
      {&loner, R"({"action":"await_request","param":{"data":{"_awaitID":"1","_user_id":"ub"}}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"await_request"})"},
      {&a, R"({"action":"await_request","param":{"data":{"_awaitID":"1","_user_id":"nobody"}}})",
       R"({"result":"ok","type":"push"})"},
      {&a, R"({"action":"await_response","param":{"data":{"_target_client_id":"q"}}})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"await_response"})"},
      {&a, R"({"action":"await_response","param":"x"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"await_response"})"},
      {&a, R"({"action":"connect","connect_id":"m1","metadata":"{}"})",
       R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})"},
      {&a, "not json", R"({"reason":"DATA_INVALID","result":"ng"})"},
      {&a, "[1,2]", R"({"reason":"DATA_INVALID","result":"ng"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.from->Send(c.message);
    // Read after each message, so one reply too many would be taken for the next case's and fail
    // it.
    EXPECT_EQ(c.from->Next(), c.reply);
  }
  // Nobody else heard anything, and a message without an action gets no reply.
  a.Send(R"({"action":5})");
  // The probe's reply is the next thing A reads, so the message before it was not answered.
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(b.Quiet());
  EXPECT_TRUE(x.Quiet());
  // The frameRate-only request stored nothing: a late joiner sees it empty.
  Peer late = Open("ul");
  // Uses Join's default quality, in which both fields are empty.
  Join(late, "normal", "m1", {&a, &b});
  EXPECT_THAT(server_->ReadLog("error.log"), HasSubstr("unknown action: [dance]"));
  // The candidate to x failed because of the meeting and not because x is unknown, and the log
  // names both meetings.
  EXPECT_THAT(server_->ReadLog("error.log"),
              HasSubstr("exchange_candidate error : cannot communicate to different channels. "
                        "from: [m1] to: [other]"));
}

TEST_F(WebMeeting, VideoQualityReachesEveryMemberAndLateJoiners) {
  Start();
  Peer a = Open("ua"), b = Open("ub"), watcher = Open("uw");
  Join(a, "chair", "m");
  Join(b, "normal", "m", {&a});
  // Another role: registered, but no meeting notices, not even its own.
  watcher.Send(ConnectText(watcher, "observer", "m"));
  EXPECT_EQ(watcher.Next(),
            R"({"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"})");
  // The other members do hear of the observer, so its id is read from A's notice.
  std::string notice = a.Next();
  auto parsed = common::json::DecodeObject(notice);
  ASSERT_TRUE(parsed.ok()) << notice;
  watcher.id = std::string(parsed->at("data").at("client_id").as_string());
  EXPECT_EQ(notice, JoinNotice(watcher));
  EXPECT_EQ(b.Next(), JoinNotice(watcher));
  b.Send(
      R"({"action":"request_video_quality","param":{"data":{"resolution":"1280x720","frameRate":"30","by":"b"}}})");
  std::string push =
      R"({"type":"receive_push","data":{"by":"b","frameRate":"30","resolution":"1280x720"}})";
  // The sender is a member too and gets the push beside its own reply, in either order. The extra
  // member "by" travels along, and the keys come out sorted.
  std::string first = b.Next(), second = b.Next();
  EXPECT_THAT((std::vector<std::string>{first, second}),
              UnorderedElementsAre(R"({"result":"ok","type":"push"})", push));
  EXPECT_EQ(a.Next(), push);
  // The observer has read its connect reply and nothing since, so a push to it would show here.
  EXPECT_TRUE(watcher.Quiet());
  Peer late = Open("ul");
  // The quality stored by B's request is in the late joiner's reply, there under capitalised
  // names.
  Join(late, "normal", "m", {&a, &b}, R"({"Resolution":"1280x720","FrameRate":"30"})");
}

TEST_F(WebMeeting, AwaitRequestAndResponseTravelBetweenUsers) {
  Start();
  Peer a = Open("ua"), b = Open("ub");
  Join(a, "chair", "m");
  Join(b, "normal", "m", {&a});
  a.Send(
      R"({"action":"await_request","param":{"data":{"_awaitID":"w1","_user_id":"ub","cmd":"share","_reqUserId":"fake"}}})");
  EXPECT_EQ(a.Next(), R"({"result":"ok","type":"push"})");
  // The request finds B by _user_id. The server fills in who asked: _reqClientId is added, and the
  // "fake" sent as _reqUserId is replaced with "ua".
  EXPECT_EQ(b.Next(), R"({"type":"receive_push","data":{"_awaitID":"w1","_reqClientId":")" + a.id +
                          R"(","_reqUserId":"ua","_user_id":"ub","cmd":"share"}})");
  // The answer travels back by _target_client_id, which takes the id B was given as _reqClientId.
  b.Send(R"({"action":"await_response","param":{"data":{"_target_client_id":")" + a.id +
         R"(","_awaitID":"w1","cmd":"share","ok":true}}})");
  EXPECT_EQ(b.Next(), R"({"result":"ok","type":"push"})");
  // cmd gets the suffix "_response"; the other members are passed on as sent.
  EXPECT_EQ(a.Next(), R"({"type":"receive_push","data":{"_awaitID":"w1","_target_client_id":")" +
                          a.id + R"(","cmd":"share_response","ok":true}})");
}

TEST_F(WebMeeting, NewerConnectionOfTheSameUserReplacesTheOlder) {
  Start();
  Peer a = Open("ua"), old = Open("ub");
  Join(a, "chair", "m");
  Join(old, "normal", "m", {&a});
  // Starts a link whose end would be reported to A if this peer simply left.
  old.Send(R"({"action":"webrtc_started","client_id":")" + a.id + R"("})");
  EXPECT_EQ(old.Next(), R"({"client_id":")" + a.id + R"(","result":"ok","type":"webrtc_started"})");
  Peer fresh = Open("ub");
  fresh.Send(ConnectText(fresh, "normal", "m"));
  // The older socket is closed by the server.
  auto closed = old.ws->WaitClosed();
  EXPECT_TRUE(closed.ok());
  std::string r1 = fresh.Next(), r2 = fresh.Next();
  // A notice begins with "type" and a connect reply with "data", which tells the two apart in
  // either order.
  auto notice = r1.starts_with(R"({"type")") ? r1 : r2;
  fresh.id =
      std::string(common::json::DecodeObject(notice)->at("data").at("client_id").as_string());
  EXPECT_EQ(a.Next(), JoinNotice(fresh));
  // The replaced client's link was dropped with it: A gets no stop_webrtc.
  EXPECT_TRUE(a.Quiet());
  fresh.Send(R"({"action":"get_offerable_clients","taskID":"t"})");
  // offerTo holds A alone, so the replaced client is no longer offered.
  EXPECT_THAT(fresh.Next(), HasSubstr(R"("offerTo":[")" + a.id + R"("])"));
  // The closing of the older connection must not take the newer one out of the meeting: two
  // connections remain, and the normal list holds the fresh id alone.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::shared_lock lock(feature_->Dataset().Mutex);
    const auto& m = *feature_->Dataset().Meetings.at("m");
    return feature_->Dataset().Connections.size() == 2 && m.Normal == std::vector{fresh.id};
  }));
}

// A "connect" handled after the authentication deadline has fired (the
// session is closing) calls no webhook and registers nothing.
TEST_F(WebMeeting, ConnectAfterTheDeadlineFiredCallsNoWebhook) {
  Options options;
  options.authDeadline = 300ms;
  Start(std::move(options));
  Peer late = Open("ul");
  EXPECT_EQ(late.Next(), "AUTH_TIMEOUT");
  // The close frame is on its way; the server reads on until it is answered.
  late.Send(ConnectText(late, "chair", "m"));
  EXPECT_TRUE(late.ws->WaitClosed().ok());
  // Once the session is gone, a connect it sent can no longer lead to a webhook call, so the
  // requests can be checked.
  EXPECT_TRUE(testsupport::WaitFor([&] { return server_->Server().SessionCount() == 0; }));
  // multistream is a member of the connect request and not of the closing event, so a body that
  // contains it would be an authentication.
  for (const auto& request : hook_.Requests())
    EXPECT_THAT(request.body, ::testing::Not(HasSubstr("multistream"))) << request.body;
  std::shared_lock lock(feature_->Dataset().Mutex);
  EXPECT_TRUE(feature_->Dataset().Connections.empty());
  EXPECT_TRUE(feature_->Dataset().Meetings.empty());
}

// A webhook that accepts the connection, reads the request and never
// answers; it notes when the server hangs up.
class SilentWebhook {
 public:
  std::string Url() const { return server_.Url("/scripts/vcor/vcmeethook.exe"); }
  // Set by the coroutine that serves the connection and polled by the test, hence atomic.
  std::atomic<bool> received{false}, hungUp{false};

 private:
  boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::socket socket) {
    // Collects the request across reads, as it can arrive in pieces.
    std::string in;
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(
          boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      // End of file and reset mean that the other side hung up. Other errors, such as an abort
      // while this server is taken down, end the loop without counting as that.
      if (ec) {
        hungUp = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
        co_return;
      }
      in.append(buffer, n);
      // The blank line ends the headers and multistream appears in the body, so the request has
      // arrived at least that far.
      if (in.find("\r\n\r\n") != std::string::npos && in.find("multistream") != std::string::npos)
        received = true;
    }
  }
  // Declared after the atomics and so destroyed before them, as its handler writes to them through
  // this.
  support::LoopbackServer server_{
      [this](boost::asio::ip::tcp::socket s, int) { return Serve(std::move(s)); }};
};

// The browser leaves while the product's web server never answers the
// authentication: the call is cancelled, so the session is released.
TEST_F(WebMeeting, LeavingDuringAWebhookThatNeverAnswersReleasesTheSession) {
  SilentWebhook silent;
  Options options;
  options.webhookURL = silent.Url();
  Start(std::move(options));
  Peer a = Open("ua");
  a.Send(ConnectText(a, "chair", "m"));
  // Waits until the server is inside the webhook call; leaving sooner would not show that a
  // pending call is cancelled.
  ASSERT_TRUE(testsupport::WaitFor([&] { return silent.received.load(); }));
  // The session is open while the call is pending, which gives the later count of 0 its meaning.
  EXPECT_EQ(server_->Server().SessionCount(), 1u);
  a.ws.reset();  // the browser is gone
  // Seen from the webhook, the cancelled call is a closed connection.
  EXPECT_TRUE(testsupport::WaitFor([&] { return silent.hungUp.load(); }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return server_->Server().SessionCount() == 0; }));
  std::shared_lock lock(feature_->Dataset().Mutex);
  // The authentication did not finish, so nothing may have been registered.
  EXPECT_TRUE(feature_->Dataset().Connections.empty());
}

// Two connections of one user authenticate at the same moment: whichever
// is replaced still gets its "connect" reply before its close.
TEST_F(WebMeeting, AReplacedConnectionGetsItsConnectReplyBeforeItsClose) {
  Start();
  // Which of the two is replaced depends on timing, so the race is run five times, with a meeting
  // of its own for each round.
  for (int round = 0; round < 5; ++round) {
    std::string meeting = "m" + std::to_string(round);
    Peer a = Open("same"), b = Open("same");
    a.Send(ConnectText(a, "normal", meeting));
    b.Send(ConnectText(b, "normal", meeting));
    int closedPeers = 0;
    for (Peer* p : {&a, &b}) {
      bool replied = false;
      for (int i = 0; i < 4; ++i) {
        // The first read allows time for the authentication. Later ones end after 1 s on the
        // connection that stays open, once nothing more comes for it.
        auto message = p->ws->ReceiveText(i == 0 ? 10s : 1s);
        if (!message.ok()) {
          // The replaced connection ends its reads with an error text beginning with "closed", the
          // surviving one with a timeout. The comparison adds 1 or 0 to the count.
          closedPeers += message.error().text.starts_with("closed");
          break;
        }
        // Kept across the reads, because join notices may come before or after the reply.
        replied =
            replied || message->find(R"("result":"ok","type":"connect")") != std::string::npos;
      }
      EXPECT_TRUE(replied) << "round " << round;
    }
    // One of the two has to go and the other has to stay.
    EXPECT_EQ(closedPeers, 1) << "round " << round;
  }
}

TEST_F(WebMeeting, WithoutEventMetadataThereIsNoDestroyedEvent) {
  Start();  // the stand-in answers {"allowed":true}
  Peer a = Open("ua"), b = Open("ub");
  Join(a, "chair", "m");
  // A was allowed without event_metadata, so its end is not reported.
  ASSERT_TRUE(a.ws->Close().ok());
  // B never authenticates: its end is reported with empty ids.
  ASSERT_TRUE(b.ws->Close().ok());
  ASSERT_TRUE(hook_.WaitForRequests(2));
  // Waits half a second for a third request that must not come. The two expected ones are A's
  // authentication and B's closing event.
  EXPECT_FALSE(hook_.WaitForRequests(3, 500ms));
  // The empty ids show that the second request is B's and not an event for A, which closed first.
  EXPECT_THAT(hook_.Requests()[1].body, HasSubstr(R"("client_id":"","connect_id":"")"));
}

TEST_F(WebMeeting, ShortDeadlineClosesSilentConnectionsOnly) {
  Options options;
  options.authDeadline = 300ms;
  Start(std::move(options), {{"AllWebSocketLog", "on"}});
  Peer silent = Open(), quick = Open("uq");
  // Has to be finished within 300 ms of opening, and ends the deadline for quick.
  Join(quick, "chair", "m");
  EXPECT_EQ(silent.Next(), "AUTH_TIMEOUT");
  EXPECT_TRUE(silent.ws->WaitClosed().ok());
  // quick's own 300 ms began shortly after silent's. Quiet's pause of 200 ms leaves time for a
  // deadline that was not cancelled to show itself.
  EXPECT_TRUE(quick.Quiet());
  quick.Send(R"({"action":"get_offerable_clients","taskID":"t"})");
  EXPECT_THAT(quick.Next(), HasSubstr(R"("result":"ok")"));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // The text searched for stops before the port, which differs from run to run.
    return server_->ReadLog("websocket.log")
               .find("Start connection closing. reason: [not auth] RemoteAddr: [127.0.0.1:") !=
           std::string::npos;
  }));
}

TEST_F(WebMeeting, RealFiveSecondDeadline) {
  // Has to be set before Start, which would otherwise raise the five seconds to 20.
  realDeadline_ = true;
  Start();
  Peer silent = Open();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.Next(20s), "AUTH_TIMEOUT");
  // The clock starts after the connection was opened, when the server's deadline may already be
  // running, so half a second less than five is accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
  EXPECT_TRUE(silent.ws->WaitClosed().ok());
}

TEST_F(WebMeeting, ApiPushesRemovalsAndAnswers) {
  Start();
  Peer chair = Open("uc"), normal = Open("un"), other = Open("uo");
  Join(chair, "chair", "m");
  Join(normal, "normal", "m", {&chair});
  Join(other, "chair", "m2");
  auto body = [](const std::string& json) {
    // The product escapes the whole body as a URL query.
    std::string out;
    // Escapes the space and "&" alone, which is enough for the bodies used here.
    for (char c : json)
      out += c == ' ' ? std::string("+") : c == '&' ? std::string("%26") : std::string(1, c);
    return out;
  };
  const std::string ok = R"({"result":"ok"})";
  std::string push = R"({"type":"receive_push","data":{"msg":"hi there \u0026 bye"}})";

  // The letter case after "Push" does not matter, as "PushMEETING" and "Pushchair" show. A
  // lower-case "push" at the start is refused further down.
  auto r = Api("PushMEETING", body(R"({"connect_id":"m","data":{"msg":"hi there & bye"}})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ok);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(chair.Next(), push);
  EXPECT_EQ(normal.Next(), push);
  EXPECT_EQ(Api("Pushchair", body(R"({"connect_id":"m","data":{"msg":"hi there & bye"}})")).status,
            200);
  EXPECT_EQ(chair.Next(), push);
  EXPECT_EQ(Api("PushNormal", body(R"({"connect_id":"m","data":{"msg":"hi there & bye"}})")).status,
            200);
  EXPECT_EQ(normal.Next(), push);
  EXPECT_EQ(Api("PushClient", body(R"({"client_id":")" + normal.id +
                                   R"(","connect_id":"m","data":{"msg":"hi there & bye"}})"))
                .status,
            200);
  EXPECT_EQ(normal.Next(), push);
  // Right client, wrong meeting: nothing, still 200.
  EXPECT_EQ(Api("PushClient", body(R"({"client_id":")" + normal.id +
                                   R"(","connect_id":"m2","data":{"msg":"x"}})"))
                .body,
            ok);
  // The pushes to normal carried the same text, so a stray copy of one could have passed for the
  // next until here.
  EXPECT_TRUE(normal.Quiet());
  EXPECT_TRUE(other.Quiet());

  struct Bad {
    std::string target, body;
    int status;
    std::string answer;
  };
  // The body is looked at before the target: "nonsense" with a broken body gets the parse error
  // and not the answer for an unknown target.
  const Bad bad[] = {
      {"PushMeeting", "%zz", 400, R"({"Message":"Could not parse body"})"},
      {"PushMeeting", "[1]", 400, R"({"Message":"Could not parse body"})"},
      {"nonsense", "{", 400, R"({"Message":"Could not parse body"})"},
      {"pushMeeting", "{}", 400, "400 BadRequest"},
      {"PushEveryone", "{}", 400, "400 BadRequest"},
      {"DisconnectClient", R"({"client_id":")" + normal.id + R"(","connect_id":"m"})", 400,
       "400 BadRequest"},
      {"", "{}", 400, "400 BadRequest"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target + " " + b.body);
    auto answer = Api(b.target, b.body);
    EXPECT_EQ(answer.status, b.status);
    EXPECT_EQ(answer.body, b.answer);
  }
  std::string errors = server_->ReadLog("error.log");
  // "PushEveryone" is logged as "Pusheveryone", with the first letter kept and the rest in lower
  // case. "pushMeeting" is logged as it was sent.
  EXPECT_THAT(errors, HasSubstr("Unknown API: [Pusheveryone]"));
  EXPECT_THAT(errors, HasSubstr("Unknown API: [Disconnectclient]"));
  EXPECT_THAT(errors, HasSubstr("API: [pushMeeting]"));

  // Removal of one client, then of a meeting: sockets stay open, relays and
  // pushes stop reaching them.
  EXPECT_EQ(Api("Disconnect", R"({"client_id":")" + normal.id + R"(","connect_id":"m"})").body, ok);
  // The API's answer does not prove that the removal is done, so the state is polled before the
  // next step depends on it.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::shared_lock lock(feature_->Dataset().Mutex);
    return feature_->Dataset().Connections.count(normal.id) == 0;
  }));
  // The removed client is no longer a member, so an offer to it fails like one to an unknown id.
  chair.Send(R"({"action":"offer","client_id":")" + normal.id + R"(","data":{}})");
  EXPECT_EQ(chair.Next(), R"({"reason":"DATA_INVALID","result":"ng","type":"offer"})");
  EXPECT_EQ(Api("DisconnectMeeting", R"({"connect_id":"m2"})").body, ok);
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::shared_lock lock(feature_->Dataset().Mutex);
    return feature_->Dataset().Connections.count(other.id) == 0;
  }));
  // A push to a meeting whose connections were removed still answers 200; it just reaches nobody.
  EXPECT_EQ(Api("PushMeeting", R"({"connect_id":"m2","data":{"a":1}})").status, 200);
  EXPECT_TRUE(other.Quiet());
  other.Send(R"({"action":"get_offerable_clients","taskID":"t"})");  // still a member
  EXPECT_THAT(other.Next(), HasSubstr(R"("result":"ok")"));
}

TEST_F(WebMeeting, ApiRefusesAddressesOutsideTheAllowList) {
  // The test connects from the loopback address, which this list does not name.
  Start({}, {{"nodeAllowHosts", "10.1.2.3"}});
  auto r = Api("PushMeeting", R"({"connect_id":"m","data":{}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden");
  // A GET gets the same 403, so the refusal does not depend on the method.
  auto get = testsupport::HttpRequest(server_->Port(), "GET", "/api",
                                      {{"x-vcmeet-target", "PushMeeting"}}, "{}");
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 403);
}

TEST_F(WebMeeting, MalformedFramesNeverTakeTheServerDown) {
  Start();
  Peer a = Open("ua"), b = Open("ub"), bad = Open("ux");
  Join(a, "chair", "m");
  Join(b, "normal", "m", {&a});
  Join(bad, "normal", "m", {&a, &b});
  std::string deepArray(25000, '[');  // deeper than the decoder accepts
  // Nested 9000 deep and closed properly: this is accepted and relayed, unlike the 25000 open
  // brackets above.
  std::string deepValid = std::string(9000, '[') + std::string(9000, ']');
  // Wrong types, numbers out of range, deep nesting and, as the last one, 51200 spaces, which is
  // exactly the largest size accepted.
  const std::string frames[] = {
      "",
      "{",
      "null",
      "\"text\"",
      "1e999",
      R"({"action":"offer","client_id":1e400})",
      deepArray,
      R"({"action":"offer","client_id":")" + a.id + R"(","data":{"d":)" + deepValid + "}}",
      R"({"action":"offer","client_id":["x"],"data":7})",
      R"({"action":"get_offerable_clients","taskID":{"a":[1,2,{"b":null}]}})",
      R"({"action":"webrtc_started","client_id":123456789012345678901234567890})",
      R"({"action":"stop_webrtc","client_id":")" + a.id + R"(","reconnect":"yes"})",
      R"({"action":"request_video_quality","param":{"data":{"resolution":1,"frameRate":null}}})",
      R"({"action":"await_request","param":{"data":{"_awaitID":[],"_user_id":{}}}})",
      R"({"action":"await_response","param":{"data":{"_target_client_id":false,"cmd":1}}})",
      R"({"action":"connect","connect_id":{"a":1},"metadata":7})",
      std::string(51200, ' '),
  };
  for (const auto& frame : frames) {
    bad.Send(frame);
    std::string reply = bad.Next();
    // What the reply says is not checked here, just that the wait for one did not time out.
    EXPECT_NE(reply, "<timeout>") << frame.substr(0, 80);
  }
  // The deep but valid offer was relayed to A.
  std::string relayed = a.Next();
  EXPECT_THAT(relayed.substr(0, 40), HasSubstr(R"({"client_id":")" + bad.id));
  // One byte over the limit ends only that connection.
  bad.Send(std::string(51201, ' '));
  auto closed = bad.ws->WaitClosed();
  ASSERT_TRUE(closed.ok());
  // Close code 1009 is the WebSocket code for a message that is too big.
  EXPECT_EQ(*closed, 1009);
  // So does a text message that is not UTF-8.
  Peer notUtf8 = Open("uy");
  notUtf8.Send("{\"action\":\"\xff\xfe\"}");
  auto refused = notUtf8.ws->WaitClosed();
  ASSERT_TRUE(refused.ok());
  // 1007 is the code for data that does not fit the message's type, here text with the bytes ff
  // and fe, which do not occur in UTF-8.
  EXPECT_EQ(*refused, 1007);
  // Everybody else carries on.
  a.Send(R"({"action":"offer","client_id":")" + b.id + R"(","data":{}})");
  // A and B read the reply and the offer directly, so the connections that ended above sent them
  // nothing.
  EXPECT_EQ(a.Next(), R"({"result":"ok","type":"sent_offer"})");
  EXPECT_EQ(b.Next(), OfferFrom(a, "{}"));
}

TEST_F(WebMeeting, DiagnosticActionWritesTheDumpAndNoReply) {
  Options options;
  // The action's name comes from the options, so the test can pick its own.
  options.diagnosticAction = "diag-0123456789";
  Start(std::move(options));
  // The dump goes to debug.log, so that logger is created in the directory ReadLog reads from.
  ASSERT_TRUE(logger::CreateLogger("debug", server_->LogDir(), "debug.log", "", "").ok());
  Peer a = Open("ua");
  Join(a, "chair", "m");
  a.Send(R"({"action":"diag-0123456789"})");
  EXPECT_TRUE(a.Quiet());
  // Waits for one line of the dump to appear; the file is then read again for the other checks.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("debug.log").find("Total number of meetings: 1") != std::string::npos;
  }));
  std::string dump = server_->ReadLog("debug.log");
  EXPECT_THAT(dump, HasSubstr("=============== Connection [" + a.id + "] =================="));
  EXPECT_THAT(dump, HasSubstr("Total number of connections: 1"));
  EXPECT_THAT(dump, HasSubstr("action.cpp:"));  // the dispatcher's position
}

// Two servers in one process, each by its own settings: the allow-list read
// from its own rserver.conf at its start, and the webhook (URL and CGI
// client) in its web meeting's options. The second start refills the
// process's configuration store; the first server goes on by what it was
// given.
TEST(TwoServers, EachServesByItsOwnAllowListAndWebhook) {
  // One server with what belongs to it. Members are destroyed in reverse order, so the page goes
  // before the server, and the server before the client and the webhook it uses.
  struct Side {
    std::string allowHosts;
    support::WebhookStandIn hook;
    execution::Outbound outbound = execution::MakeOutbound();
    std::unique_ptr<testsupport::TestServer> server;
    Peer page;
  };
  Side sides[2];
  sides[0].allowHosts = "localhost";
  sides[1].allowHosts = "10.1.2.3";
  // Both servers are started before either is used. Tested one after the other, the first would be
  // finished before the second start could affect it.
  for (Side& side : sides) {
    Options options;
    options.authDeadline = 20s;
    options.webhookURL = side.hook.Url();
    options.transport = side.outbound.Cgi();
    testsupport::TestServerOptions serverOptions;
    serverOptions.features.webMeeting = std::make_shared<Feature>(std::move(options));
    serverOptions.config = {{"nodeAllowHosts", side.allowHosts}};
    serverOptions.context = side.outbound.context;
    side.server = std::make_unique<testsupport::TestServer>(std::move(serverOptions));
    auto started = side.server->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  // With both running, a page joins meeting "m" on each: each server asks
  // its own webhook, and only its own.
  for (Side& side : sides) {
    SCOPED_TRACE(side.allowHosts);
    auto ws = testsupport::WsClient::Connect(side.server->Port(), "/signaling", "echo-protocol");
    ASSERT_TRUE(ws.ok()) << ws.error().text;
    side.page = Peer{std::move(*ws), "u", ""};
    side.page.Send(R"({"action":"connect","connect_id":"m","user_id":"u","role":"chair",)"
                   R"("metadata":")" +
                   std::string(kMetadata) + R"("})");
    // Takes the reply and the page's own join notice, in either order, so that the next message to
    // read is the push.
    std::string first = side.page.Next(), second = side.page.Next();
    EXPECT_THAT((std::vector<std::string>{first, second}),
                ::testing::Contains(HasSubstr(R"("result":"ok","type":"connect")")));
  }
  for (Side& side : sides) {
    // One request at each webhook: a connect sent to the wrong one would give 2 and 0. The ASSERT
    // also guards the index in the next line.
    ASSERT_EQ(side.hook.Requests().size(), 1u) << side.allowHosts;
    EXPECT_THAT(side.hook.Requests()[0].body, HasSubstr(R"("connect_id":"m")"));
  }

  // The product's push: the first server's allow-list admits the loopback
  // peer, the second's does not.
  const std::string push = R"({"type":"receive_push","data":{"msg":"hi"}})";
  for (Side& side : sides) {
    SCOPED_TRACE(side.allowHosts);
    // The position in the array decides what is expected: the first side is the admitted one.
    bool admitted = &side == &sides[0];
    auto r = testsupport::HttpRequest(side.server->Port(), "POST", "/api",
                                      {{"x-vcmeet-target", "PushMeeting"}},
                                      R"({"connect_id":"m","data":{"msg":"hi"}})");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, admitted ? 200 : 403);
    if (admitted) {
      EXPECT_EQ(side.page.Next(), push);
    } else {
      // The 403 alone would not show that nothing was sent, so the page is checked as well.
      EXPECT_TRUE(side.page.Quiet());
    }
  }
}

}  // namespace
}  // namespace webmeeting
