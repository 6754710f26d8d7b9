// The web meeting's handlers on sessions without sockets, with a recording
// webhook transport: registration, relay, link states and clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/run_for.hpp"
#include "fake_session.hpp"
#include "webmeeting/feature.hpp"
#include "webmeeting/session_state.hpp"

namespace webmeeting {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::FakeSession;

// Calls the feature's entry points directly and looks at what it wrote to fake sessions, what it
// asked the webhook and what its Dataset holds. A test opens sessions, joins them, sends messages
// as JSON text and takes the writes, which are compared as whole strings. Send and Close run their
// work at once through Drain, so handlers run on the test's own thread and their results are there
// when the call returns. The deadline test alone lets real time pass.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    Options options;
    options.webhookURL = "http://127.0.0.1:9/hook";
    // Long enough that a loaded machine (a sanitizer build beside other
    // tests) joins every session in time; the deadline test waits it out.
    options.authDeadline = std::chrono::milliseconds(1000);
    options.diagnosticAction = "";
    auto ice = std::make_shared<IceServerConfig>();
    options.iceServers = ice;
    // The answer is made from answerStatus and answerBody at the time of the call. It comes
    // without a wait, so a connect can finish within one Drain.
    options.transport = [this](httpClient::Request request)
        -> boost::asio::awaitable<common::Result<httpClient::Response>> {
      requests.push_back(request);
      co_return httpClient::Response{answerStatus, {}, answerBody};
    };
    feature = std::make_unique<Feature>(std::move(options));
  }

  // As the server opens a session: the declared deadline runs from here.
  std::shared_ptr<FakeSession> Open() {
    auto s = std::make_shared<FakeSession>(io);
    s->StartAuthDeadline(feature->WebSocket());
    feature->OnConnect(s);
    return s;
  }
  // As the server hands a message over: OnMessageNow first, OnMessage for
  // what it declines. The feature's entry points take the session by
  // reference: the spawned coroutine owns the pointer for as long as it runs.
  void Send(const std::shared_ptr<FakeSession>& s, std::string text) {
    if (!feature->OnMessageNow(s, text))
      boost::asio::co_spawn(
          io,
          [f = feature.get(), session = integratedServer::SessionPtr(s), text = std::move(text)]()
              -> boost::asio::awaitable<void> { co_await f->OnMessage(session, text); },
          boost::asio::detached);
    Drain();
  }
  void Close(const std::shared_ptr<FakeSession>& s) {
    boost::asio::co_spawn(
        io,
        [f = feature.get(), session = integratedServer::SessionPtr(s)]()
            -> boost::asio::awaitable<void> { co_await f->OnDisconnect(session); },
        boost::asio::detached);
    Drain();
  }
  void Drain() {
    // poll() leaves the context stopped when it has run out of work, and a stopped context runs
    // nothing until it is restarted. poll() does not wait, so a deadline that is still pending
    // does not hold it up.
    io.restart();
    io.poll();
  }
  std::string Join(const std::shared_ptr<FakeSession>& s, const std::string& user,
                   const std::string& role = "normal", const std::string& meeting = "m1") {
    // metadata is a JSON text inside a JSON string, hence the escaped quotes. The id returned is
    // read from the session's state and not from the reply.
    Send(s, R"({"action":"connect","connect_id":")" + meeting + R"(","user_id":")" + user +
                R"(","role":")" + role + R"(","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
    return SessionState::Of(*s).ClientID;
  }

  // Declared before the feature and so destroyed after it.
  boost::asio::io_context io;
  std::unique_ptr<Feature> feature;
  std::vector<httpClient::Request> requests;
  int answerStatus = 200;
  std::string answerBody = R"({"allowed":true})";
};

TEST_F(Handlers, WebhookRequestHasSortedMembersAndEscapedIds) {
  auto s = Open();
  Send(
      s,
      R"({"action":"connect","connect_id":"a b&c","user_id":"u 1","role":"chair","metadata":"{\"session\":\"x y\",\"token\":\"p&q\",\"z\":1}"})");
  // Stops here if there was no request, as the lines below index the first one.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  std::string id = SessionState::Of(*s).ClientID;
  // connect_id, session and token go out escaped as in a URL query ("a b&c" as "a+b%26c"), while
  // user_id is sent as it is and the number z is untouched.
  EXPECT_EQ(
      requests[0].body,
      R"({"client_id":")" + id +
          R"(","connect_id":"a+b%26c","metadata":"{\"session\":\"x+y\",\"token\":\"p%26q\",\"z\":1}","multistream":false,"role":"chair","user_id":"u 1"})");
  // The session keeps the id as the client sent it; the escaped form is for the webhook.
  EXPECT_EQ(SessionState::Of(*s).ConnectID, "a b&c");
  auto writes = s->TakeWrites();
  EXPECT_THAT(writes,
              ::testing::Contains(
                  R"({"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"})"));
}

TEST_F(Handlers, ThreeMembersRelayAndLinkStates) {
  auto a = Open(), b = Open(), c = Open();
  std::string ida = Join(a, "ua"), idb = Join(b, "ub"), idc = Join(c, "uc");
  // Drops the connect replies and join notices, so that the comparisons below see the new messages
  // alone.
  a->TakeWrites();
  b->TakeWrites();
  c->TakeWrites();

  Send(c, R"({"action":"get_offerable_clients","taskID":"t1"})");
  std::string map = R"({")" + ida + R"(":"ua",")" + idb + R"(":"ub",")" + idc + R"(":"uc"})";
  // The ids are expected in sorted order and not in order of joining, and which of the two is
  // smaller is not known beforehand.
  std::string both = ida < idb ? R"([")" + ida + R"(",")" + idb + R"("])"
                               : R"([")" + idb + R"(",")" + ida + R"("])";
  EXPECT_THAT(
      c->TakeWrites(),
      ElementsAre(R"({"iceServers":[{"urls":[],"credential":"","username":""}],"offerTo":)" + both +
                  R"(,"result":"ok","taskID":"t1","type":"get_offerable_clients","userIDMap":)" +
                  map + "}"));

  Send(c, R"({"action":"offer","client_id":")" + ida + R"(","data":{"sdp":"v=0<&>"}})");
  EXPECT_THAT(c->TakeWrites(), ElementsAre(R"({"result":"ok","type":"sent_offer"})"));
  EXPECT_THAT(
      a->TakeWrites(),
      ElementsAre(
          R"({"client_id":")" + idc +
          R"(","data":{"sdp":"v=0\u003c\u0026\u003e"},"iceServers":[{"urls":[],"credential":"","username":""}],"type":"offer","user_id":"uc"})"));
  // Data that is not an object is relayed as null, and the sender still gets its ok.
  Send(a, R"({"action":"answer","client_id":")" + idc + R"(","data":"not an object"})");
  EXPECT_THAT(c->TakeWrites(),
              ElementsAre(R"({"client_id":")" + ida + R"(","data":null,"type":"answer"})"));
  EXPECT_THAT(a->TakeWrites(), ElementsAre(R"({"result":"ok","type":"sent_answer"})"));

  Send(c, R"({"action":"webrtc_started","client_id":")" + ida + R"("})");
  EXPECT_THAT(c->TakeWrites(), ElementsAre(R"({"client_id":")" + ida +
                                           R"(","result":"ok","type":"webrtc_started"})"));
  Send(c, R"({"action":"stop_webrtc","client_id":")" + ida + R"(","reconnect":true})");
  EXPECT_THAT(a->TakeWrites(), ElementsAre(R"({"client_id":")" + idc +
                                           R"(","reconnect":true,"type":"stop_webrtc"})"));
  // The first stop has ended the link, so the second is answered ok but tells A nothing. C's
  // replies to both stops are read together below.
  Send(c, R"({"action":"stop_webrtc","client_id":")" + ida + R"("})");  // "ready" now
  EXPECT_THAT(a->TakeWrites(), IsEmpty());
  EXPECT_THAT(c->TakeWrites(), ElementsAre(R"({"result":"ok","type":"stop_webrtc"})",
                                           R"({"result":"ok","type":"stop_webrtc"})"));

  // B started with A, C started with B: B leaving tells A and C once each.
  Send(b, R"({"action":"webrtc_started","client_id":")" + ida + R"("})");
  Send(c, R"({"action":"webrtc_started","client_id":")" + idb + R"("})");
  a->TakeWrites();
  c->TakeWrites();
  Close(b);
  std::string stop = R"({"client_id":")" + idb + R"(","reconnect":false,"type":"stop_webrtc"})";
  // A was the target of B's link and C the source of a link to B, so both directions are reported.
  EXPECT_THAT(a->TakeWrites(), ElementsAre(stop));
  EXPECT_THAT(c->TakeWrites(), ElementsAre(stop));
  // Taken after Close has returned, because the handlers run on this thread and work on the same
  // data.
  std::shared_lock lock(feature->Dataset().Mutex);
  EXPECT_EQ(feature->Dataset().Connections.count(idb), 0u);
  EXPECT_THAT(feature->Dataset().Meetings.at("m1")->Normal, ElementsAre(ida, idc));
}

TEST_F(Handlers, DeadlineFiresOnceAndNeverAfterConnect) {
  auto late = Open();
  auto quick = Open();
  Join(quick, "u");
  io.restart();
  // 1.5 s is past the 1 s deadline counted from Open.
  common::RunFor(io, std::chrono::milliseconds(1500));
  // The list is exact, so a second AUTH_TIMEOUT would fail it.
  EXPECT_THAT(late->Writes(), ElementsAre("AUTH_TIMEOUT"));
  EXPECT_TRUE(late->Closed());
  EXPECT_FALSE(quick->Closed());
  for (const auto& w : quick->Writes()) EXPECT_NE(w, "AUTH_TIMEOUT");
}

TEST_F(Handlers, SecondConnectIsRefusedAndRegistersNothingMore) {
  auto s = Open();
  std::string id = Join(s, "u");
  s->TakeWrites();
  Send(
      s,
      R"({"action":"connect","connect_id":"m2","user_id":"u","metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
  EXPECT_THAT(s->TakeWrites(),
              ElementsAre(R"({"reason":"DATA_INVALID","result":"ng","type":"connect"})"));
  // One request in all, from the first connect: the second is refused without asking the webhook.
  EXPECT_EQ(requests.size(), 1u);
  std::shared_lock lock(feature->Dataset().Mutex);
  EXPECT_EQ(feature->Dataset().Connections.size(), 1u);
  EXPECT_EQ(feature->Dataset().Meetings.count("m2"), 0u);
}

TEST_F(Handlers, MeetingGoneBeforeDisconnectLeavesNothingBehind) {
  auto other = Open();
  std::string id = Join(other, "u1", "observer");
  // The session named chair joins as an observer too, so the meeting's lists stay empty.
  auto chair = Open();
  Join(chair, "u2", "observer");
  Close(chair);  // neither list has members: the meeting goes
  // This session's meeting is already gone, so its disconnect has to manage without one and still
  // remove the connection.
  Close(other);
  std::shared_lock lock(feature->Dataset().Mutex);
  EXPECT_TRUE(feature->Dataset().Connections.empty());
  EXPECT_TRUE(feature->Dataset().Meetings.empty());
}

}  // namespace
}  // namespace webmeeting
