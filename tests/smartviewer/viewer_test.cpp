// The smart viewer end to end: real WebSocket connections on "/svwr" to the
// real server, the viewer CGI stand-in on loopback checking every request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "execution/outbound.hpp"
#include "smartviewer/feature.hpp"
#include "test_server.hpp"
#include "viewer_standin.hpp"
#include "ws_client.hpp"

namespace smartviewer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kInfoBare = R"({"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"})";
constexpr std::string_view kSyncPrefix =
    R"({"type":"DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA","payload":)";

std::string Msg(std::string_view type, std::string_view payload) {
  return R"({"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) + "}";
}
std::string Connected(std::string_view user, std::string_view state) {
  return Msg("DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER",
             R"({"id":")" + std::string(user) + R"(","state":")" + std::string(state) + R"("})");
}
std::string ErrorCode(std::string_view code) {
  return Msg("RECEIVE_ERROR", R"({"code":")" + std::string(code) + R"("})");
}

// One browser: a WebSocket on "/svwr" without a subprotocol.
struct Peer {
  std::unique_ptr<testsupport::WsClient> ws;
  std::string user;

  void Send(std::string_view text) {
    auto sent = ws->SendText(text);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
  }
  void Send(std::string_view type, std::string_view payload) { Send(Msg(type, payload)); }
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    auto r = ws->ReceiveText(timeout);
    return r.ok() ? *r : "<" + r.error().text + ">";
  }
  // The meeting's synchronisation data as the member asks for it; also
  // proves that nothing else was queued to it before (after a pause for
  // notices on their way).
  std::string Sync() {
    std::this_thread::sleep_for(150ms);
    Send("DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
    return Next();
  }
  bool QuietMember() { return Sync().starts_with(kSyncPrefix); }
  int WaitClosed() {
    auto code = ws->WaitClosed();
    return code.ok() ? *code : -1;
  }
};

class SmartViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    cgi_.AddUser("sid p1", {"tok+p1/x", "p1"});
    cgi_.AddUser("sid a1", {"tok-a1", "a1"});
    cgi_.AddUser("sid a2", {"tok-a2", "a2"});
    cgi_.AddUser("sid x1", {"tok-x1", "x1"});
    cgi_.AddUser("sid g1", {"tok-g1", "g1", "guest"});
    cgi_.AddMeeting("doc", "m1", {"data-1", "p1", "begin"});
    cgi_.AddMeeting("doc", "m2", {"data-2", "p1", "wait"});
  }

  void Start(std::chrono::milliseconds deadline = 20s, std::string cgiUrl = "") {
    Options options;
    options.authDeadline = deadline;
    options.transport = outbound_.Cgi();
    options.cgiURL = cgiUrl.empty() ? cgi_.Url() : cgiUrl;
    feature_ = std::make_shared<Feature>(std::move(options));
    testsupport::TestServerOptions serverOptions;
    serverOptions.features.smartViewer = feature_;
    serverOptions.config = {{"AllWebSocketLog", "on"}};
    serverOptions.context = outbound_.context;
    server_ = std::make_unique<testsupport::TestServer>(std::move(serverOptions));
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }
  void TearDown() override { EXPECT_THAT(cgi_.Faults(), ::testing::IsEmpty()); }

  Peer Open(std::string user = "") {
    auto ws = testsupport::WsClient::Connect(server_->Port(), "/svwr");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    return Peer{ws.ok() ? std::move(*ws) : nullptr, std::move(user)};
  }
  std::string AuthText(const std::string& sid) {
    return Msg("SEND_AUTH_INFO",
               R"({"sessionId":")" + sid + R"(","token":")" + TokenOf(sid) + R"("})");
  }
  static std::string TokenOf(const std::string& sid) {
    static const std::map<std::string, std::string> tokens = {
        {"sid p1", "tok+p1/x"}, {"sid a1", "tok-a1"}, {"sid a2", "tok-a2"},
        {"sid x1", "tok-x1"},   {"sid g1", "tok-g1"}, {"sid zz", "tok-zz"}};
    return tokens.at(sid);
  }
  // An authenticated connection of the user "sid <user>".
  Peer Authed(const std::string& user) {
    Peer p = Open(user);
    p.Send(AuthText("sid " + user));
    EXPECT_EQ(p.Next(), R"({"type":"RECEIVE_AUTH_INFO"})") << user;
    return p;
  }
  // Joins `meeting` of module "doc"; `info` is the expected reply and every
  // peer of `presenters` gets the "enter" notice when `p` is an attendee.
  void Join(Peer& p, const std::string& meeting, std::vector<Peer*> presenters = {},
            std::string_view info = kInfoBare) {
    p.Send("DocumentViewer/Meeting/SEND_MEETING_INFO",
           R"({"module":"doc","id":")" + meeting + "\"}");
    EXPECT_EQ(p.Next(), info) << p.user;
    for (Peer* presenter : presenters) EXPECT_EQ(presenter->Next(), Connected(p.user, "enter"));
  }
  std::string Logs() {
    return server_->ReadLog("error.log") + server_->ReadLog("rserver.log") +
           server_->ReadLog("websocket.log");
  }
  // Once every connection has closed: no meeting is left, and the next
  // joiner of `meeting` starts it afresh, without synchronisation state.
  void ExpectEverybodyLeft(const std::string& meeting) {
    Dataset& dataset = feature_->Dataset();
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          std::shared_lock lock(dataset.Mutex);
          return dataset.Connections.empty();
        },
        5s));
    {
      std::shared_lock lock(dataset.Mutex);
      for (const auto& [id, record] : dataset.Meetings)
        ADD_FAILURE() << "meeting [" << id << "] kept with " << record->Presenters.size()
                      << " presenters and " << record->Attendees.size() << " attendees";
    }
    Peer next = Authed("x1");
    Join(next, meeting);
  }
  // Waits until the info log (handler errors) holds `text`.
  bool InfoHas(const std::string& text) {
    return testsupport::WaitFor(
        [&] { return server_->ReadLog("rserver.log").find(text) != std::string::npos; }, 5s);
  }

  support::ViewerCgiStandIn cgi_;
  execution::Outbound outbound_ = execution::MakeOutbound();
  std::shared_ptr<Feature> feature_;
  std::unique_ptr<testsupport::TestServer> server_;
};

TEST_F(SmartViewer, PresenterLeadsAttendeesAndLateJoinerGetsTheState) {
  Start();
  Peer p = Authed("p1"), a = Authed("a1"), b = Authed("a2");
  Join(p, "m1");
  Join(a, "m1", {&p});
  Join(b, "m1", {&p});

  // What the CGI received: the login detail of p1 byte for byte.
  auto requests = cgi_.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/scripts/vcor/vcviewer.exe?cmd=svwrlogindetail&tok%2Bp1%2Fx=1");
  EXPECT_EQ(requests[0].headers["cookie"], "vczSid=sid+p1");
  EXPECT_THAT(requests[3].target,
              HasSubstr("?cmd=svwrmeetingdetail&id=m1&module=doc&tok%2Bp1%2Fx=1"));

  // The pointer: trimmed, "r", "g", "b" cut to integers, "a" kept.
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_COLOR",
         R"({"color":{"r":10.7,"g":20.2,"b":-30.9,"a":0.5,"q":1,"rr":"x"},"extra":1})");
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_POSITION",
         R"({"position":{"x":1.5,"y":-0.25,"z":3}})");
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":-0.9})");
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  p.Send("DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT",
         R"({"scale":1.25,"fitMode":"<w&h>","position":{"x":0,"y":10,"k":1},"fileNumber":2.9,)"
         R"("pageNumber":7,"sharedResolution":{"width":1920,"height":1080.5},"other":true})");
  p.Send("FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", R"({"visibility":false})");
  for (Peer* attendee : {&a, &b}) {
    EXPECT_EQ(attendee->Next(), Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR",
                                    R"({"color":{"a":0.5,"b":-30,"g":20,"r":10}})"));
    EXPECT_EQ(attendee->Next(), Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION",
                                    R"({"position":{"x":1.5,"y":-0.25}})"));
    EXPECT_EQ(attendee->Next(),
              Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":0})"));
    EXPECT_EQ(attendee->Next(),
              Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", R"({"isActive":true})"));
    EXPECT_EQ(
        attendee->Next(),
        Msg("DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT",
            R"({"fileNumber":2,"fitMode":"\u003cw\u0026h\u003e","pageNumber":7,)"
            R"("position":{"x":0,"y":10},"scale":1.25,"sharedResolution":{"height":1080.5,"width":1920}})"));
    EXPECT_EQ(attendee->Next(), Msg("FreehandMemo/RECEIVE_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY",
                                    R"({"visibility":false})"));
  }
  const std::string sync =
      R"({"freehandMemo":{"visibility":false},"pane":{"fitMode":"\u003cw\u0026h\u003e",)"
      R"("position":{"x":0,"y":10},"scale":1.25,"sharedResolution":{"height":1080.5,"width":1920}},)"
      R"("pointer":{"color":{"a":0.5,"b":-30,"g":20,"r":10},"isActive":true,"position":{"x":1.5,"y":-0.25},"sizeLevel":0}})";
  // The presenter received none of its own notices.
  EXPECT_EQ(p.Sync(), std::string(kSyncPrefix) + sync + "}");

  // A late joiner gets the state with the join reply; the presenter hears of it.
  Peer c = Authed("x1");
  Join(c, "m1", {&p}, Msg("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", sync));

  // Leaving: the presenter is told, the attendee stays authenticated and
  // can join again.
  a.Send("DocumentViewer/Meeting/SEND_EXIT", "{}");
  EXPECT_EQ(p.Next(), Connected("a1", "leave"));
  Join(a, "m1", {&p}, Msg("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", sync));
  // An attendee's disconnect tells the presenters only; a presenter's tells nobody.
  ASSERT_TRUE(b.ws->Close().ok());
  EXPECT_EQ(p.Next(), Connected("a2", "leave"));
  EXPECT_TRUE(a.QuietMember());
  ASSERT_TRUE(p.ws->Close().ok());
  EXPECT_TRUE(a.QuietMember());
  EXPECT_TRUE(c.QuietMember());
}

// Refusals of the presenter handlers: the error reaches the info log,
// nothing is sent and nothing is stored.
TEST_F(SmartViewer, InvalidSynchronisationMessagesSendAndStoreNothing) {
  Start();
  Peer p = Authed("p1"), a = Authed("a1");
  Join(p, "m1");
  Join(a, "m1", {&p});
  struct Case {
    Peer* from;
    std::string type, payload, error;
  };
  const std::string color = "PresenterPointer/SEND_CHANGE_POINTER_COLOR";
  const std::string doc = "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT";
  const std::string full =
      R"("scale":1,"fitMode":"w","position":{"x":0,"y":0},"sharedResolution":{"width":1,"height":1})";
  const std::vector<Case> cases = {
      {&p, color, R"({"color":{"r":1,"g":2}})", "Parameters are missing."},
      {&p, color, R"({"color":{"r":1,"g":2,"b":3,"a":"x"}})", R"("a" is not number.)"},
      {&p, color, R"({"color":{"r":1e300,"g":2,"b":3}})", R"("r" is not number.)"},
      {&p, color, R"({"color":{"r":1,"g":2,"b":9223372036854775808}})", R"("b" is not number.)"},
      {&p, color, R"({"color":[1,2,3]})", R"("color" is not object.)"},
      {&a, color, R"({"color":{"r":1,"g":2,"b":3}})", "a1 is not presenter."},
      {&p, "PresenterPointer/SEND_CHANGE_POINTER_POSITION", R"({"position":{"x":1}})",
       "Parameters are missing."},
      {&p, "PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":"3"})",
       "key [sizeLevel] is not number."},
      {&p, "PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL", R"({"sizeLevel":-1e19})",
       R"("sizeLevel" is not number.)"},
      {&p, "PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":1})",
       "key [isActive] is not boolean."},
      {&p, doc, "{" + full + R"(,"fileNumber":1})", "Parameters are missing."},
      {&p, doc, "{" + full + R"(,"fileNumber":1,"pageNumber":1e20})",
       R"("pageNumber" is not number.)"},
      {&p, "FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", "{}",
       "key [visibility] is not present."},
      {&p, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"stop"})",
       "invalid state: [stop]"},
      {&a, "DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"pause"})",
       "a1 is not presenter."},
      {&p, "PresenterPointer/SEND_CHANGE_POINTER_SHAPE", "{}",
       "type PresenterPointer/SEND_CHANGE_POINTER_SHAPE is not found. remoteAddr: 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    c.from->Send(c.type, c.payload);
    EXPECT_TRUE(InfoHas(c.error)) << c.type << " " << c.payload;
  }
  EXPECT_EQ(a.Sync(), std::string(kSyncPrefix) + "{}}");
  EXPECT_EQ(p.Sync(), std::string(kSyncPrefix) + "{}}");
}

TEST_F(SmartViewer, FreehandMemosReachEveryMemberButTheSendersUser) {
  Start();
  Peer p = Authed("p1"), a = Authed("a1"), b = Authed("a2"), g = Authed("g1");
  Join(p, "m1");
  Join(a, "m1", {&p});
  Join(b, "m1", {&p});
  Join(g, "m1", {&p});
  // Six counted without "module" and "dataId"; "fabricNames" and unknown
  // members dropped on "add"; the owner's other members kept.
  a.Send("FreehandMemo/SEND_ADD_FREEHAND_MEMO",
         R"({"owner":{"id":"a1","name":"A","color":"red"},"id":"memo-1","fabricData":"{}",)"
         R"("fileNumber":1.9,"pageNumber":3,"fabricNames":["x"],"z":0})");
  std::string added = Msg("FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO",
                          R"({"fabricData":"{}","fileNumber":1,"id":"memo-1",)"
                          R"("owner":{"color":"red","id":"a1","name":"A"},"pageNumber":3})");
  for (Peer* other : {&p, &b, &g}) EXPECT_EQ(other->Next(), added) << other->user;
  // "delete" drops "fabricData" and needs "fabricNames".
  p.Send("FreehandMemo/SEND_DELETE_FREEHAND_MEMO",
         R"({"owner":{"id":"p1","name":"P"},"id":"memo-1","fabricData":"x","fabricNames":["n"],)"
         R"("fileNumber":1,"pageNumber":3})");
  std::string deleted = Msg("FreehandMemo/RECEIVE_DELETE_FREEHAND_MEMO",
                            R"({"fabricNames":["n"],"fileNumber":1,"id":"memo-1",)"
                            R"("owner":{"id":"p1","name":"P"},"pageNumber":3})");
  for (Peer* other : {&a, &b, &g}) EXPECT_EQ(other->Next(), deleted) << other->user;

  struct Case {
    Peer* from;
    std::string payload, error;
  };
  const std::string rest = R"("id":"m","fabricData":"d","fileNumber":1,"pageNumber":1)";
  const std::vector<Case> refused = {
      {&g, R"({"owner":{"id":"g1","name":"G"},)" + rest + "}",
       "flash share user can't update shared memo. id: [g1]"},
      {&a, R"({"owner":{"id":"p1","name":"A"},)" + rest + "}", R"("id" is invalid.)"},
      {&a,
       R"({"owner":{"id":"a1","name":"A"},"id":"m","fabricData":"d","fileNumber":"one","pageNumber":1})",
       R"("fileNumber" is invalid. one : string)"},
      {&a, R"({"owner":{"id":"a1","name":"A"},"id":"m","fabricData":"d","pageNumber":1})",
       "Parameters are missing."},
  };
  for (const auto& c : refused) {
    c.from->Send("FreehandMemo/SEND_ADD_FREEHAND_MEMO", c.payload);
    EXPECT_TRUE(InfoHas(c.error)) << c.payload;
  }
  for (Peer* member : {&p, &a, &b, &g}) EXPECT_TRUE(member->QuietMember()) << member->user;
}

TEST_F(SmartViewer, MeetingOperationsAndPresenterHandOver) {
  cgi_.SetParticipants("doc", "data-1", {"a1", "x1", "nobody"});
  Start();
  Peer p = Authed("p1"), a = Authed("a1"), b = Authed("a2"), x = Authed("x1"), x2 = Authed("x1");
  Join(p, "m1");
  Join(a, "m1", {&p});
  Join(b, "m1", {&p});
  // "pause" reaches the attendees only.
  p.Send("DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"pause","subject":"s"})");
  std::string paused = Msg("DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING",
                           R"({"operation":"pause","subject":"s"})");
  EXPECT_EQ(a.Next(), paused);
  EXPECT_EQ(b.Next(), paused);
  // "start" reaches every connection of the listed participants, in the
  // meeting or not, and no unlisted attendee.
  p.Send("DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start"})");
  std::string started = Msg("DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING",
                            R"({"operation":"start","subject":""})");
  EXPECT_EQ(a.Next(), started);
  EXPECT_EQ(x.Next(), started);
  EXPECT_EQ(x2.Next(), started);
  EXPECT_TRUE(b.QuietMember());
  EXPECT_TRUE(p.QuietMember());
  auto requests = cgi_.Requests();
  EXPECT_THAT(
      requests.back().target,
      HasSubstr("?cmd=svwrmeetingparticipantslist&data_id=data-1&module=doc&tok%2Bp1%2Fx=1"));
  // A failed participant list: "DENY_ACCESS_TO_MEETING", the connection stays.
  cgi_.Override("svwrmeetingparticipantslist", {500, "down"});
  p.Send("DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start"})");
  EXPECT_EQ(p.Next(), ErrorCode("DENY_ACCESS_TO_MEETING"));
  EXPECT_TRUE(p.QuietMember());

  // Any member takes over: every member hears of it, the former presenter
  // is an attendee.
  a.Send("DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
  std::string assigned =
      Msg("DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER", R"({"presenterId":"a1"})");
  for (Peer* member : {&p, &a, &b}) EXPECT_EQ(member->Next(), assigned) << member->user;
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  EXPECT_TRUE(InfoHas("p1 is not presenter."));
  a.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  std::string active =
      Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  EXPECT_EQ(p.Next(), active);
  EXPECT_EQ(b.Next(), active);
  // The former presenter now leaves as an attendee: the new presenter is told.
  ASSERT_TRUE(p.ws->Close().ok());
  EXPECT_EQ(a.Next(), Connected("p1", "leave"));
  EXPECT_TRUE(a.QuietMember());
}

TEST_F(SmartViewer, AuthenticationRefusalsCloseTheConnection) {
  cgi_.AddUser("sid zz", {"tok-zz", "zz"});
  Start(600ms);
  // A second "SEND_AUTH_INFO": "ALREADY_AUTHED" and closed; the user's
  // other connection is untouched.
  Peer other = Authed("a1");
  Peer twice = Authed("a1");
  twice.Send(AuthText("sid a1"));
  EXPECT_EQ(twice.Next(), ErrorCode("ALREADY_AUTHED"));
  EXPECT_EQ(twice.WaitClosed(), 1005);
  Join(other, "m1", {});
  // Without "token": nothing sent, "AUTH_TIMEOUT" when the deadline passes.
  Peer noToken = Open();
  noToken.Send(Msg("SEND_AUTH_INFO", R"({"sessionId":"sid a1"})"));
  EXPECT_EQ(noToken.Next(), ErrorCode("AUTH_TIMEOUT"));
  EXPECT_EQ(noToken.WaitClosed(), 1005);
  // A session the CGI does not know, and a login detail with a numeric
  // user type: "AUTH_ERROR" and closed.
  Peer unknown = Open();
  unknown.Send(Msg("SEND_AUTH_INFO", R"({"sessionId":"sid ??","token":"t"})"));
  EXPECT_EQ(unknown.Next(), ErrorCode("AUTH_ERROR"));
  EXPECT_EQ(unknown.WaitClosed(), 1005);
  cgi_.Override("svwrlogindetail", {200, R"({"status":"ok","id":"zz","user_type":7})"});
  Peer numeric = Open();
  numeric.Send(AuthText("sid zz"));
  EXPECT_EQ(numeric.Next(), ErrorCode("AUTH_ERROR"));
  EXPECT_EQ(numeric.WaitClosed(), 1005);
  EXPECT_TRUE(InfoHas("user_data: [map[id:zz status:ok user_type:7]]"));
  EXPECT_TRUE(InfoHas(R"({"status":"ng","reason":"no session"})"));
  // The authenticated connection outlived the deadline.
  EXPECT_TRUE(other.QuietMember());
}

// The real deadline: a connection that sends nothing is told and closed.
TEST_F(SmartViewer, SilentConnectionTimesOutAtTheRealDeadline) {
  Start(std::chrono::duration_cast<std::chrono::milliseconds>(Options{}.authDeadline));
  Peer silent = Open();
  EXPECT_EQ(silent.Next(10s), ErrorCode("AUTH_TIMEOUT"));
  EXPECT_EQ(silent.WaitClosed(), 1005);
}

TEST_F(SmartViewer, JoiningRulesAndMalformedFrames) {
  cgi_.AddMeeting("doc", "broken", {"", "", ""});
  Start();
  // Before authentication: the handler fails on the missing key, no frame.
  Peer early = Open();
  early.Send("DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"doc","id":"m1"})");
  EXPECT_TRUE(InfoHas("key [user_id] is not present."));
  Peer p = Authed("p1");
  // Authenticated, in no meeting yet: the meeting handlers fail the same
  // way, and nothing is sent.
  p.Send("DocumentViewer/Meeting/SEND_GET_SYNC_DATA", "{}");
  EXPECT_TRUE(InfoHas("key [meeting_id] is not present."));
  // A meeting the CGI refuses: "AUTH_MEETING_ERROR", the connection stays
  // and may join another meeting.
  p.Send("DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"doc","id":"none"})");
  EXPECT_EQ(p.Next(), ErrorCode("AUTH_MEETING_ERROR"));
  Join(p, "m2");
  p.Send("DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"doc","id":"m1"})");
  EXPECT_EQ(p.Next(), ErrorCode("ALREADY_MEETING_AUTHED"));
  EXPECT_TRUE(InfoHas("Already entered the meeting. : userId: [p1] meeting [m2]"));
  // Malformed frames are dropped, the connection stays open.
  for (std::string_view frame :
       {"{}", "[1,2]", "not json", R"({"type":1,"payload":{}})", R"({"type":"x","payload":[]})"})
    p.Send(frame);
  EXPECT_TRUE(p.QuietMember());
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(errors, HasSubstr("json parse error: not json remoteAddr: 127.0.0.1:"));
  EXPECT_THAT(errors, HasSubstr("json parse error(cast type to string): {} remoteAddr:"));
  EXPECT_THAT(errors, HasSubstr("payload is not object."));
}

TEST_F(SmartViewer, RegistryFollowsConnectionsAndMeetings) {
  Start();
  Peer first = Authed("p1"), second = Authed("p1");
  Join(first, "m1");
  Join(second, "m1");
  auto state = [&] {
    std::shared_lock lock(feature_->Dataset().Mutex);
    auto& d = feature_->Dataset();
    std::string s = std::to_string(d.Connections.count("p1") ? d.Connections.at("p1").size() : 0);
    if (auto* m = d.FindMeeting("m1"))
      s += " presenters " + std::to_string(m->Presenters.size()) + " sync " +
           std::to_string(m->SyncInformation.size());
    return s;
  };
  EXPECT_EQ(state(), "2 presenters 1 sync 0");
  // The first connection closes: the second stays a member and connected.
  ASSERT_TRUE(first.ws->Close().ok());
  EXPECT_TRUE(testsupport::WaitFor([&] { return state() == "1 presenters 1 sync 0"; }));
  second.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":false})");
  EXPECT_TRUE(testsupport::WaitFor([&] { return state() == "1 presenters 1 sync 1"; }));
  // The last member goes: the meeting and its state are gone.
  ASSERT_TRUE(second.ws->Close().ok());
  EXPECT_TRUE(testsupport::WaitFor([&] { return state() == "0"; }));
  Peer again = Authed("p1");
  Join(again, "m1");
}

// A user in a meeting from two connections: the second replaced the first
// as member, and the first takes over. The connection the meeting holds
// becomes presenter, and once all have closed nothing is left.
TEST_F(SmartViewer, TakeOverFromAReplacedConnectionPromotesTheHeldOne) {
  Start();
  Peer p = Authed("p1"), first = Authed("a1"), second = Authed("a1");
  Join(p, "m1");
  Join(first, "m1", {&p});
  Join(second, "m1", {&p});
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  EXPECT_EQ(second.Next(),
            Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", R"({"isActive":true})"));

  first.Send("DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
  std::string assigned =
      Msg("DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER", R"({"presenterId":"a1"})");
  EXPECT_EQ(p.Next(), assigned);
  EXPECT_EQ(second.Next(), assigned);
  second.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":false})");
  EXPECT_EQ(p.Next(),
            Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", R"({"isActive":false})"));

  for (Peer* peer : {&p, &first, &second}) ASSERT_TRUE(peer->ws->Close().ok()) << peer->user;
  ExpectEverybodyLeft("m1");
}

// A presenter whose connection drops while another member takes over. The
// test holds the registry so that the take-over gets it first and the
// removal, started meanwhile, runs on a presenter already turned attendee.
TEST_F(SmartViewer, PresenterDroppingDuringTakeOverLeavesTheMeeting) {
  Start();
  Peer p = Authed("p1"), a = Authed("a1");
  Join(p, "m1");
  Join(a, "m1", {&p});
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  EXPECT_EQ(a.Next(),
            Msg("PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", R"({"isActive":true})"));
  {
    std::unique_lock hold(feature_->Dataset().Mutex);
    a.Send("DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER", "{}");
    std::this_thread::sleep_for(100ms);
    p.ws.reset();  // no close handshake: the server sees the connection end
    std::this_thread::sleep_for(100ms);
  }
  // The notice that p1 left (when its removal found it turned attendee)
  // and the take-over notice come in either order.
  std::string next = a.Next();
  if (next == Connected("p1", "leave")) next = a.Next();
  EXPECT_EQ(next,
            Msg("DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER", R"({"presenterId":"a1"})"));
  ASSERT_TRUE(a.ws->Close().ok());
  ExpectEverybodyLeft("m1");
}

// An empty meeting id names no meeting (an empty "meeting_id" means "in no
// meeting"): the join is refused before the CGI is asked, the connection
// stays open and may join a meeting.
TEST_F(SmartViewer, JoinWithAnEmptyMeetingIdIsRefused) {
  cgi_.AddMeeting("doc", "", {"data-e", "p1", "begin"});
  Start();
  Peer p = Authed("p1");
  p.Send("DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"doc","id":""})");
  EXPECT_EQ(p.Next(), ErrorCode("AUTH_MEETING_ERROR"));
  EXPECT_TRUE(InfoHas("meeting id is empty."));
  Join(p, "m1");
  p.Send("PresenterPointer/SEND_CHANGE_POINTER_STATUS", R"({"isActive":true})");
  EXPECT_TRUE(p.QuietMember());
  ASSERT_TRUE(p.ws->Close().ok());
  ExpectEverybodyLeft("m1");
}

// The token parameter is added to the query, never set: a token that names
// another parameter becomes that parameter's second value, after the one
// the CGI reads. The stand-in checks each query; the table shows the one
// whose parameter the token names.
TEST_F(SmartViewer, TokenNamingAQueryParameterIsASecondValue) {
  struct Case {
    std::string token, query;
  };
  const std::vector<Case> cases = {
      {"cmd", "cmd=svwrlogindetail&cmd=1"},
      {"module", "cmd=svwrmeetingdetail&id=m-module&module=doc&module=1"},
      {"id", "cmd=svwrmeetingdetail&id=m-id&id=1&module=doc"},
      {"data_id", "cmd=svwrmeetingparticipantslist&data_id=d-data_id&data_id=1&module=doc"},
  };
  for (const auto& c : cases) {
    cgi_.AddUser("sid " + c.token, {c.token, "u-" + c.token});
    cgi_.AddMeeting("doc", "m-" + c.token, {"d-" + c.token, "u-" + c.token, "begin"});
    cgi_.SetParticipants("doc", "d-" + c.token, {"u-" + c.token});
  }
  Start();
  for (const auto& c : cases) {
    Peer u = Open("u-" + c.token);
    u.Send(Msg("SEND_AUTH_INFO",
               R"({"sessionId":"sid )" + c.token + R"(","token":")" + c.token + R"("})"));
    EXPECT_EQ(u.Next(), R"({"type":"RECEIVE_AUTH_INFO"})") << c.token;
    Join(u, "m-" + c.token);
    u.Send("DocumentViewer/Meeting/SEND_OPERATION_MEETING", R"({"operation":"start"})");
    EXPECT_EQ(u.Next(), Msg("DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING",
                            R"({"operation":"start","subject":""})"))
        << c.token;
    std::vector<std::string> targets;
    for (const auto& request : cgi_.Requests()) targets.push_back(request.target);
    EXPECT_THAT(targets, ::testing::Contains("/scripts/vcor/vcviewer.exe?" + c.query));
  }
}

// Session ids, tokens and the token parameter never reach a log, whatever
// the line: received messages, CGI failures, handler errors.
TEST_F(SmartViewer, SecretsNeverReachALog) {
  cgi_.AddUser("sid+/ secret", {"token+/ secret", "s1"});
  Start();
  Peer s = Open();
  s.Send(
      R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"sid+/ secret","token":"token+/ secret"}})");
  EXPECT_EQ(s.Next(), R"({"type":"RECEIVE_AUTH_INFO"})");
  // Lines that print a received message.
  s.Send(
      R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"sid+/ secret","token":"token+/ secret")");
  s.Send(R"({"payload":{"sessionId":"sid+/ secret","token":"token+/ secret"}})");
  // CGI failures: a "status" other than "ok" whose body repeats the
  // secrets, and a CGI that cannot be reached (the error names the URL).
  cgi_.Override("svwrmeetingdetail",
                {200, R"({"status":"ng","echo":"token+/ secret sid+/ secret"})"});
  s.Send("DocumentViewer/Meeting/SEND_MEETING_INFO", R"({"module":"doc","id":"m1"})");
  EXPECT_EQ(s.Next(), ErrorCode("AUTH_MEETING_ERROR"));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("error.log").find("smart viewer CGI request failed") !=
           std::string::npos;
  }));
  EXPECT_THAT(
      server_->ReadLog("error.log"),
      HasSubstr("url: [" + cgi_.Url() + "] cmd: [svwrmeetingdetail] params: [id=m1&module=doc]"));
  std::this_thread::sleep_for(200ms);
  std::string logs = Logs();
  for (const std::string secret : {"secret", "sid%2B", "token%2B"})
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << logs;
}

TEST_F(SmartViewer, UnreachableCgiFailsWithoutTheSecretsInTheLog) {
  Start(20s, "http://127.0.0.1:9/scripts/vcor/vcviewer.exe");  // a closed port
  Peer s = Open();
  s.Send(R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"sid p1","token":"tok+p1/x"}})");
  EXPECT_EQ(s.Next(), ErrorCode("AUTH_ERROR"));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("error.log").find("CGI request failed") != std::string::npos;
  }));
  std::this_thread::sleep_for(200ms);
  std::string logs = Logs();
  EXPECT_THAT(logs, HasSubstr("cmd: [svwrlogindetail] params: []"));
  for (const std::string secret : {"sid p1", "sid+p1", "tok+p1/x", "tok%2Bp1%2Fx"})
    EXPECT_THAT(logs, Not(HasSubstr(secret))) << logs;
}

}  // namespace
}  // namespace smartviewer
