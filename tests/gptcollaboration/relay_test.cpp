// GPT collaboration end to end: real WebSocket pages and real HTTP requests
// to the real server; the ChatGPT endpoint and the GPT link CGI are loopback
// stand-ins that check what they receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/json.hpp"
#include "common/query.hpp"
#include "execution/outbound.hpp"
#include "gpt_standin.hpp"
#include "gptcollaboration/feature.hpp"
#include "gptcollaboration/http_api.hpp"
#include "gptcollaboration/notice.hpp"
#include "httpClient/http_client.hpp"
#include "silent_server.hpp"
#include "test_server.hpp"
#include "ws_client.hpp"

namespace gptcollaboration {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Secrets with forms that no log line holds by chance.
constexpr char kKey[] = "sk-KEY-7f3a";
constexpr char kSession[] = "SESS 7&q+x";  // escaped in the cookie: SESS+7%26q%2Bx
constexpr char kSessionCookie[] = "SESS+7%26q%2Bx";
constexpr char kToken[] = "TOK+9c1";                   // a form parameter name: TOK%2B9c1=1
constexpr char kSessionInJson[] = "SESS 7\\u0026q+x";  // as a JSON text carries it

constexpr char kUnknownReply[] = R"({"message":"unknown action","status":"ng"})";

std::string Notice(const std::string& id) {
  return R"({"action":"completed_answer_from_gpt","id":")" + id + R"(","status":"ok"})";
}

// One browser page: a WebSocket on "/gpt-collaboration".
struct Page {
  std::unique_ptr<testsupport::WsClient> ws;

  void Send(std::string_view text) {
    auto sent = ws->SendText(text);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
  }
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    auto r = ws->ReceiveText(timeout);
    return r.ok() ? *r : "<" + r.error().text + ">";
  }
  std::string Connect(const std::string& user, const std::string& session) {
    common::json::Object message;
    message["action"] = "connect";
    message["user_id"] = user;
    message["session_id"] = session;
    Send(common::json::Encode(message));
    return Next();
  }
  // True when nothing has arrived: after a pause (for notices on their
  // way), an unknown action's reply must be the next message.
  bool Quiet() {
    std::this_thread::sleep_for(200ms);
    Send(R"({"action":"probe"})");
    return Next() == kUnknownReply;
  }
};

struct Chat {
  std::string endpoint;
  std::string session = kSession;
  std::string token = kToken;
  std::string messages =
      R"([{"from":"user","content":"B & <b>"},{"from":"assistant","content":"A"}])";
  std::string url = "http://127.0.0.1:9/ignored/vcgptlink.exe";
  std::string model = "gpt-4o";

  // The body as the product's CGI posts it: the JSON text form-escaped.
  std::string Body() const {
    return common::QueryEscape(R"({"data":{"url":")" + url + R"(","session":")" + session +
                               R"(","token":")" + token + R"(","endpoint":")" + endpoint +
                               R"(","access_key":")" + kKey + R"(","model":")" + model +
                               R"(","messages":)" + messages + "}}");
  }
};

class GptCollaboration : public ::testing::Test {
 protected:
  void Start(std::map<std::string, std::string> config = {}, Options options = {}) {
    server_.reset();
    if (options.authDeadline == std::chrono::seconds(5) && !realDeadline_)
      options.authDeadline = 20s;
    outbound_ = execution::MakeOutbound({.unattendedLimit = unattendedLimit_});
    options.gpt = outbound_.Gpt();
    options.cgi = outbound_.Cgi();
    if (options.webhookURL.empty()) options.webhookURL = cgi_.Url("/scripts/vcor/vcmeethook.exe");
    feature_ = std::make_shared<Feature>(options);
    config.emplace("AllWebSocketLog", "on");
    testsupport::TestServerOptions serverOptions;
    serverOptions.features.gptCollaboration = feature_;
    serverOptions.config = std::move(config);
    serverOptions.context = outbound_.context;
    server_ = std::make_unique<testsupport::TestServer>(std::move(serverOptions));
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  Page Open() {
    auto ws = testsupport::WsClient::Connect(server_->Port(), "/gpt-collaboration",
                                             "gpt-collaboration-protocol");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    return Page{ws.ok() ? std::move(*ws) : nullptr};
  }

  testsupport::HttpResponse Post(const std::string& body,
                                 const std::string& path = "/gpt-content-send") {
    auto r = testsupport::HttpRequest(server_->Port(), "POST", path, {}, body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() ? *r : testsupport::HttpResponse{};
  }

  // The CGI client of the server started next gets a shorter limit for
  // calls that no session waits for.
  void LimitUnattendedCalls(std::chrono::milliseconds limit) { unattendedLimit_ = limit; }

  Chat ChatTo(const std::string& path = "/v1/chat/completions") {
    Chat chat;
    chat.endpoint = gpt_.Url(path);
    return chat;
  }

  std::vector<std::string> UsersOf(const integratedServer::SessionPtr& session) {
    std::vector<std::string> users;
    std::shared_lock lock(feature_->Registry().Mutex);
    for (const auto& [user, list] : feature_->Registry().Connections)
      for (const auto& s : list)
        if (s == session) users.push_back(user);
    return users;
  }
  std::size_t RegisteredCount() {
    std::shared_lock lock(feature_->Registry().Mutex);
    std::size_t n = 0;
    for (const auto& [user, list] : feature_->Registry().Connections) n += list.size();
    return n;
  }

  // Every log file of the server, joined.
  std::string AllLogs() {
    std::string all;
    for (const char* file : {"rserver.log", "error.log", "websocket.log", "http.log"})
      all += server_->ReadLog(file);
    return all;
  }
  void ExpectNoSecretInLogs() {
    std::string logs = AllLogs();
    for (std::string secret :
         {std::string(kKey), std::string(kSession), std::string(kSessionCookie),
          std::string(kSessionInJson), std::string(kToken), std::string("TOK%2B9c1")})
      EXPECT_THAT(logs, Not(HasSubstr(secret))) << secret;
  }

  bool realDeadline_ = false;
  support::HttpStandIn gpt_{support::ChatGptResponder({.accessKey = kKey})};
  support::HttpStandIn cgi_{support::GptLinkResponder({.cookie = kSessionCookie})};
  std::chrono::milliseconds unattendedLimit_ = httpClient::CgiOptions{}.unattendedLimit;
  execution::Outbound outbound_;
  std::shared_ptr<Feature> feature_;
  std::unique_ptr<testsupport::TestServer> server_;
};

TEST_F(GptCollaboration, MainRoadRequestReachesChatGptIsStoredAndTheSessionsPagesAreTold) {
  Start();
  Page tab1 = Open(), tab2 = Open(), otherSession = Open(), otherUser = Open();
  EXPECT_EQ(tab1.Connect("u1", kSession), R"({"status":"ok"})");
  EXPECT_EQ(tab2.Connect("u1", kSession), R"({"status":"ok"})");
  // The same user id with another product session: a page that does not
  // hold this session's secret.
  EXPECT_EQ(otherSession.Connect("u1", "another-session"), R"({"status":"ok"})");
  EXPECT_EQ(otherUser.Connect("u2", "session-of-u2"), R"({"status":"ok"})");

  Chat chat = ChatTo();
  auto answer = Post(chat.Body());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"status":"ok"})");

  EXPECT_EQ(tab1.Next(), Notice("1"));
  EXPECT_EQ(tab2.Next(), Notice("1"));
  EXPECT_TRUE(otherSession.Quiet());
  EXPECT_TRUE(otherUser.Quiet());

  // ChatGPT: the endpoint as received, messages in reverse order with
  // "role" from "from", the record's member order, Bearer credentials.
  auto sent = gpt_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].headers["authorization"], std::string("Bearer ") + kKey);
  EXPECT_FALSE(sent[0].Has("api-key"));
  EXPECT_EQ(sent[0].headers["content-type"], "application/json");
  EXPECT_EQ(sent[0].body, R"({"model":"gpt-4o","messages":[{"role":"assistant","content":"A"},)"
                          R"({"role":"user","content":"B \u0026 \u003cb\u003e"}]})");

  // The GPT link CGI beside the webhook (the request's "url" ignored): the
  // form in name order with the token as a name, no Content-Type, the cookie.
  auto stored = cgi_.Requests();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].method, "POST");
  EXPECT_EQ(stored[0].target, "/scripts/vcor/vcgptlink.exe");
  EXPECT_FALSE(stored[0].Has("content-type"));
  EXPECT_EQ(stored[0].headers["cookie"], std::string("vczSid=") + kSessionCookie);
  EXPECT_EQ(stored[0].body,
            "TOK%2B9c1=1&cmd=gptcontentsend&content=Hello+%26+%3Cwelcome%3E&failure=off&my_"
            "content=off");
  ExpectNoSecretInLogs();
}

TEST_F(GptCollaboration, BodyIsFormUnescapedAsAWholeBeforeDecoding) {
  Start();
  // A literal "+" arrives as a space, "%2B" as "+"; the rest unescaped.
  std::string body = R"({"data":{"session":"s","token":"t","endpoint":")" + gpt_.Url("/c") +
                     R"(","access_key":")" + kKey +
                     R"(","model":"m","messages":[{"from":"user","content":"a+b%2Bc%20d"}]}})";
  EXPECT_EQ(Post(body).status, 200);
  ASSERT_TRUE(gpt_.WaitForRequests(1));
  EXPECT_EQ(gpt_.Requests()[0].body,
            R"({"model":"m","messages":[{"role":"user","content":"a b+c d"}]})");
}

TEST_F(GptCollaboration, AzureHostGetsApiKeyOtherHostsBearer) {
  // gptAzureDomain names the host part that selects "api-key"; on loopback
  // the stand-in's address stands for the Azure OpenAI domain.
  for (bool azure : {false, true}) {
    gpt_.SetResponder(support::ChatGptResponder({.accessKey = kKey, .azure = azure}));
    Options options;
    if (azure) options.azureDomain = "127.0.0.1:" + std::to_string(gpt_.Port());
    Start({}, options);
    Page page = Open();
    EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
    std::size_t before = cgi_.RequestCount();
    EXPECT_EQ(Post(ChatTo().Body()).status, 200);
    EXPECT_THAT(page.Next(), StartsWith(R"({"action":"completed_answer_from_gpt")"));
    ASSERT_TRUE(cgi_.WaitForRequests(before + 1));
    auto form = support::ParseForm(cgi_.Requests().back().body);
    // The stand-in refuses a wrong credential header with 401: a stored
    // failure would say so.
    EXPECT_THAT(form, ::testing::Contains(std::pair<std::string, std::string>("failure", "off")))
        << "azure=" << azure << " " << cgi_.Requests().back().body;
    auto sent = gpt_.Requests().back();
    EXPECT_EQ(sent.Has("api-key"), azure);
    EXPECT_EQ(sent.Has("authorization"), !azure);
  }
}

TEST_F(GptCollaboration, OnlyTheAllowListMayPostAndARefusedSenderSendsNothing) {
  Start({{"nodeAllowHosts", "10.11.12.13"}});
  Page page = Open();
  EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
  auto refused = Post(ChatTo().Body());
  // The web meeting's "/api" answer to a refused sender.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "403 Forbidden");
  EXPECT_EQ(refused.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(page.Quiet());
  EXPECT_EQ(gpt_.RequestCount(), 0u);
  EXPECT_EQ(cgi_.RequestCount(), 0u);
}

TEST_F(GptCollaboration, UnreadableRequestsGet400AndNothingIsSent) {
  Start();
  struct Case {
    std::string body;
    std::string error;  // a part of the reply's "error"
  };
  const Case cases[] = {
      {"", "Content-Length"},  // no body: no Content-Length
      {"%7B%zz", "invalid URL escape \"%zz\""},
      {"not json", ""},
      {"[1,2]", "not an object"},
      {common::QueryEscape(R"({"data":{"messages":"x"}})"), "key [data.messages] is not array."},
      {common::QueryEscape(R"({"data":{"session":7}})"), "key [data.session] is not string."},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    auto reply = common::json::DecodeObject(r.body);
    ASSERT_TRUE(reply.ok()) << r.body;
    EXPECT_EQ(reply->at("status"), "ng") << r.body;
    ASSERT_TRUE(reply->contains("error")) << r.body;
    EXPECT_THAT(std::string(reply->at("error").as_string()), HasSubstr(c.error)) << c.body;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gpt_.RequestCount(), 0u);
  EXPECT_EQ(cgi_.RequestCount(), 0u);
}

// The rows of the relay's failure table, one product session each: what
// the GPT link CGI receives and whether the page is told.
TEST_F(GptCollaboration, FailureTable) {
  Start();
  const std::string closedURL = "http://127.0.0.1:1/v1";  // nothing listens on port 1

  struct Row {
    const char* name;
    std::string endpoint;  // empty: the stand-in
    int status = 200;      // the endpoint's answer
    std::string body;
    std::string content;  // "" with stored=false: nothing stored
    std::string failure;
    bool stored = true;
    bool contentIsPrefix = false;
  };
  const std::string twoChoices =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"one"}},)"
      R"({"index":1,"message":{"role":"assistant","content":"two"}}]})";
  const std::string errorObject =
      R"({"error":{"code":"invalid_api_key","message":"Incorrect API key","param":null,"type":"x"}})";
  std::vector<Row> rows = {
      {"two choices: the first", "", 200, twoChoices, "one", "off"},
      {"401 with an error object", "", 401, errorObject, "Incorrect API key", "on"},
      {"200 with an error object", "", 200, errorObject, "Incorrect API key", "on"},
      {"unparsable endpoint", "not a url", 200, "", "parse \"not a url\"", "on", true, true},
      {"connection refused", closedURL, 200, "", "", "on", true, true},
      {"answer not JSON", "", 502, "<html>bad gateway</html>", "", "on", true, true},
      {"answer a JSON list", "", 200, "[1]", "", "on", true, true},
      {"answer {}", "", 200, "{}", std::string(kNoAnswerText), "on"},
      {"answer null", "", 200, "null", std::string(kNoAnswerText), "on"},
      {"choices empty", "", 200, R"({"choices":[]})", std::string(kNoAnswerText), "on"},
      {"error as a text", "", 200, R"({"error":"quota"})", "", "", false},
      {"created with a fraction", "", 200, R"({"created":1.5,"choices":[]})", "", "", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string session = "row-" + std::to_string(++n);
    cgi_.SetResponder(support::GptLinkResponder({.cookie = common::QueryEscape(session)}));
    gpt_.SetResponder([&row](const support::RecordedRequest&) {
      return support::StandInAnswer{row.status, row.body};
    });
    Page page = Open();
    EXPECT_EQ(page.Connect("u", session), R"({"status":"ok"})");
    std::size_t gptBefore = gpt_.RequestCount(), cgiBefore = cgi_.RequestCount();
    Chat chat = ChatTo();
    chat.session = session;
    if (!row.endpoint.empty()) chat.endpoint = row.endpoint;
    EXPECT_EQ(Post(chat.Body()).status, 200);
    if (row.stored) {
      EXPECT_EQ(page.Next(), Notice("1"));
      ASSERT_EQ(cgi_.RequestCount(), cgiBefore + 1);
      std::map<std::string, std::string> form;
      for (auto& [k, v] : support::ParseForm(cgi_.Requests().back().body)) form[k] = v;
      EXPECT_EQ(form["failure"], row.failure);
      EXPECT_EQ(form[kToken], "1");
      if (row.contentIsPrefix)
        EXPECT_THAT(form["content"], StartsWith(row.content));
      else
        EXPECT_EQ(form["content"], row.content);
      EXPECT_FALSE(form["content"].empty());
    } else {
      ASSERT_TRUE(gpt_.WaitForRequests(gptBefore + 1));
      EXPECT_TRUE(page.Quiet());
      EXPECT_EQ(cgi_.RequestCount(), cgiBefore);
    }
  }
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(
      errors,
      HasSubstr("failed to convert from map to struct. error: [key [error] is not object.]"));
  EXPECT_THAT(
      errors,
      HasSubstr(
          "error response from ChatGPT. error:[{Code:invalid_api_key Message:Incorrect API key"));
  EXPECT_THAT(errors,
              HasSubstr("failed to parse response body. response_body:[<html>bad gateway</html>]"));
  ExpectNoSecretInLogs();
}

TEST_F(GptCollaboration, StoreFailuresSendNoNotice) {
  Start();
  struct Row {
    const char* name;
    int status;
    std::string body;
    bool unreachable = false;
  };
  const Row rows[] = {
      {"status not ok", 200, R"({"status":"ng","id":"9"})"},
      {"status missing", 200, R"({"id":"9"})"},
      {"HTTP 500", 500, R"({"status":"ok"})"},
      {"not JSON", 200, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cgi_.SetResponder([&row](const support::RecordedRequest&) {
      return support::StandInAnswer{row.status, row.body};
    });
    Page page = Open();
    EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
    std::size_t before = cgi_.RequestCount();
    EXPECT_EQ(Post(ChatTo().Body()).status, 200);
    ASSERT_TRUE(cgi_.WaitForRequests(before + 1));
    EXPECT_TRUE(page.Quiet());
  }
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(errors, HasSubstr("faiedl to parse response body data:[ok]"));
  EXPECT_THAT(errors,
              HasSubstr("no status field in the response. error: [key [status] is not present.]"));
  EXPECT_THAT(errors, HasSubstr("failed to save the response from ChatGPT in Vellicor"));
  ExpectNoSecretInLogs();
}

TEST_F(GptCollaboration, UnreachableLinkCGISendsNoNotice) {
  Start({}, {.webhookURL = "http://127.0.0.1:1/scripts/vcor/vcmeethook.exe"});
  Page page = Open();
  EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  ASSERT_TRUE(gpt_.WaitForRequests(1));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("error.log").find("request to Vellicor failed") != std::string::npos;
  }));
  EXPECT_TRUE(page.Quiet());
  ExpectNoSecretInLogs();
}

TEST_F(GptCollaboration, ConnectRepliesAndMessagesWithoutAnswer) {
  Start({}, {.authDeadline = 300ms});
  Page page = Open();
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"action":"connect","session_id":"s"})",
       R"({"message":"user_id not found in sent data.","status":"ng"})"},
      {R"({"action":"connect","user_id":7,"session_id":"s"})",
       R"({"message":"user_id not found in sent data.","status":"ng"})"},
      {R"({"action":"connect","user_id":"u","session_id":null})",
       R"({"message":"session_id not found in sent data.","status":"ng"})"},
      {R"({"action":"Connect","user_id":"u","session_id":"s"})", kUnknownReply},
      {R"({"action":"hello"})", kUnknownReply},
  };
  for (const auto& [sent, reply] : exchanges) {
    page.Send(sent);
    EXPECT_EQ(page.Next(), reply) << sent;
  }
  // No answer at all to these; the connection stays open.
  for (const char* text : {R"({"user_id":"u"})", R"({"action":1})", "[1]", "null", "not json",
                           R"({"action":"connect","session_id":"SESS 7&q+x")"})
    page.Send(text);
  // The deadline was stopped by the first "connect": still open after it.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
  EXPECT_EQ(RegisteredCount(), 1u);
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(errors, HasSubstr("unknown action: [Connect]"));
  EXPECT_THAT(errors,
              HasSubstr("no action parameters in the message: null remoteAddr: 127.0.0.1:"));
  EXPECT_THAT(errors, HasSubstr("json parse error: not json remoteAddr: 127.0.0.1:"));
  EXPECT_THAT(
      errors,
      HasSubstr(R"(json parse error: {"action":"connect","session_id":"*****" remoteAddr)"));
  EXPECT_THAT(
      errors,
      HasSubstr("user_id not found in sent data. payload: [map[action:connect user_id:7]]"));
  ExpectNoSecretInLogs();
}

TEST_F(GptCollaboration, RepeatedConnectKeepsOneEntryStoresTheNewSessionAndMovesToAnotherUser) {
  Start();
  Page page = Open();
  EXPECT_EQ(page.Connect("u1", "old-session"), R"({"status":"ok"})");
  EXPECT_EQ(page.Connect("u1", kSession),
            R"({"message":"session already connected","status":"ok"})");
  EXPECT_EQ(RegisteredCount(), 1u);
  // The changed session id is the one notices now follow.
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  EXPECT_EQ(page.Next(), Notice("1"));

  // Another user id moves the connection.
  EXPECT_EQ(page.Connect("u2", kSession), R"({"status":"ok"})");
  EXPECT_EQ(RegisteredCount(), 1u);
  {
    std::shared_lock lock(feature_->Registry().Mutex);
    EXPECT_FALSE(feature_->Registry().Connections.contains("u1"));
    ASSERT_TRUE(feature_->Registry().Connections.contains("u2"));
  }
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  EXPECT_EQ(page.Next(), Notice("2"));  // once, not once per list
  EXPECT_TRUE(page.Quiet());

  // Closing removes it; the last one leaves the registry empty.
  ASSERT_TRUE(page.ws->Close().ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return RegisteredCount() == 0; }));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("websocket.log").find("[Nobody is connecting.]") != std::string::npos;
  }));
}

TEST_F(GptCollaboration, NoticeForASessionThatNoPageCarriesGoesNowhere) {
  Start();
  Page page = Open();
  EXPECT_EQ(page.Connect("u", "someone-else"), R"({"status":"ok"})");
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  ASSERT_TRUE(cgi_.WaitForRequests(1));  // stored all the same
  EXPECT_TRUE(page.Quiet());

  Dataset dataset;
  common::json::Object notice;
  notice["action"] = "x";
  auto sent = ToUser(dataset, "nobody", notice);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text,
            "no target user for notification error:[could not find the target user ID from "
            "session ID] session:[nobody]");
}

TEST_F(GptCollaboration, SilentPageGetsAuthTimeoutAfterFiveSecondsAndIsClosed) {
  realDeadline_ = true;
  Start();
  Page silent = Open(), registered = Open();
  EXPECT_EQ(registered.Connect("u", kSession), R"({"status":"ok"})");
  EXPECT_EQ(silent.Next(15s), "AUTH_TIMEOUT");
  auto closed = silent.ws->WaitClosed(15s);
  ASSERT_TRUE(closed.ok()) << closed.error().text;
  // The registered page is past its deadline and still served.
  EXPECT_TRUE(registered.Quiet());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("error.log")
               .find("DisconnectError: 'user_id' not found in session data") != std::string::npos;
  }));
  EXPECT_THAT(server_->ReadLog("websocket.log"),
              HasSubstr("Start connection closing. reason: [not auth] RemoteAddr: [127.0.0.1:"));
}

// The GPT link CGI accepts the store and never answers: the call is given
// up at the CGI client's limit for calls no session waits for, its
// connection closed, and the relay task ends; no notice.
TEST_F(GptCollaboration, LinkCGIThatNeverAnswersIsGivenUpAndTheTaskEnds) {
  support::SilentServer silentCgi;
  LimitUnattendedCalls(300ms);
  Start({}, {.webhookURL = silentCgi.Url("/scripts/vcor/vcmeethook.exe")});
  Page page = Open();
  EXPECT_EQ(page.Connect("u", kSession), R"({"status":"ok"})");
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return silentCgi.RequestHeads() == 1; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return silentCgi.ClosedByPeer() == 1; }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return feature_->RelayTasksInFlight() == 0; }));
  const std::string url = silentCgi.Url("/scripts/vcor/vcgptlink.exe");
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return server_->ReadLog("error.log").find("failed to save the response from ChatGPT") !=
           std::string::npos;
  }));
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(errors, HasSubstr("call to the web server given up: no answer within 300 ms, and no "
                                "session waits for it. method: [POST] url: [" +
                                url + "]"));
  EXPECT_THAT(errors, HasSubstr("request to Vellicor failed. error: [Post \"" + url +
                                "\": time limit of 300 ms exceeded (no session waits for the "
                                "answer)]"));
  EXPECT_TRUE(page.Quiet());
  ExpectNoSecretInLogs();
}

// Relay tasks in flight are bounded: beyond the bound a chat request is
// answered 503 with the error reply and logged, and nothing more reaches
// ChatGPT; places come back as tasks end.
TEST_F(GptCollaboration, ChatRequestsBeyondTheBoundOfRelayTasksGet503) {
  support::SilentServer silentGpt;  // keeps every task waiting
  Start({}, {.maxRelayTasks = 2});
  Chat stalled = ChatTo();
  stalled.endpoint = silentGpt.Url("/v1/chat/completions");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Post(stalled.Body()).status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return silentGpt.RequestHeads() == 2; }));
  EXPECT_EQ(feature_->RelayTasksInFlight(), 2u);

  auto refused = Post(stalled.Body());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"error":"too many chat requests in progress: 2 are being relayed, try again )"
            R"(later","status":"ng"})");
  EXPECT_EQ(refused.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Post("not json").status, 400);  // an unreadable request is still told so
  EXPECT_THAT(server_->ReadLog("error.log"),
              HasSubstr("chat request refused: 2 relay tasks are in progress, as many as are "
                        "allowed."));

  // ChatGPT hangs up: both failures are stored, and the places are free.
  silentGpt.HangUp();
  ASSERT_TRUE(cgi_.WaitForRequests(2));
  ASSERT_TRUE(testsupport::WaitFor([&] { return feature_->RelayTasksInFlight() == 0; }));
  EXPECT_EQ(silentGpt.Accepted(), 2) << "the refused request reached nobody";
  EXPECT_EQ(Post(ChatTo().Body()).status, 200);
  ASSERT_TRUE(cgi_.WaitForRequests(3));
  EXPECT_THAT(cgi_.Requests().back().body, HasSubstr("failure=off"));
  ExpectNoSecretInLogs();
}

// Received texts are logged with "session_id" masked however its key is
// written: escapes in the key are decoded before it is compared.
TEST_F(GptCollaboration, SessionIdWithAnEscapedKeyIsMaskedInTheLog) {
  Start();
  Page page = Open();
  const std::pair<std::string, std::string> sent[] = {
      // a valid object without "action"
      {R"({"session\u005fid":"SECRET-1"})",
       R"(no action parameters in the message: {"session\u005fid":"*****"} remoteAddr: )"},
      // "action" not a text
      {R"({"action":7,"\u0073ession_id" : "SECRET-2"})",
       R"(no action parameters in the message: {"action":7,"\u0073ession_id" : "*****"} )"},
      // JSON, not an object
      {R"([{"x":{"session_i\u0064":"SECRET-3"}}])",
       R"(json parse error: [{"x":{"session_i\u0064":"*****"}}] remoteAddr: )"},
      // not JSON at all
      {R"({"action":"connect","session\u005Fid":"SECRET-4")",
       R"(json parse error: {"action":"connect","session\u005Fid":"*****" remoteAddr: )"},
  };
  for (const auto& [text, line] : sent) page.Send(text);
  EXPECT_TRUE(page.Quiet());
  std::string errors = server_->ReadLog("error.log");
  for (const auto& [text, line] : sent) EXPECT_THAT(errors, HasSubstr(line)) << text;
  EXPECT_THAT(errors, Not(HasSubstr("SECRET-")));
}

// The GPT link CGI's answer may carry the product session id or the token
// back, plain or escaped: the failure lines show them masked.
TEST_F(GptCollaboration, LinkCGIAnswersCarryingTheSecretsAreLoggedMasked) {
  Start();
  const std::string answers[] = {
      std::string(R"({"status":"ng","session":")") + kSessionInJson + R"(","token":")" + kToken +
          R"("})",
      std::string(R"({"status":"ng","cookie":"vczSid=)") + kSessionCookie +
          R"(","form":"TOK%2B9c1=1"})",
      std::string("not JSON: ") + kSession + " " + kToken,
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    cgi_.SetResponder([&answer](const support::RecordedRequest&) {
      return support::StandInAnswer{200, answer};
    });
    std::size_t before = cgi_.RequestCount();
    EXPECT_EQ(Post(ChatTo().Body()).status, 200);
    ASSERT_TRUE(cgi_.WaitForRequests(before + 1));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::string errors = server_->ReadLog("error.log");
    std::size_t n = 0;
    for (std::size_t at = 0;
         (at = errors.find("failed to save the response from ChatGPT", at)) != std::string::npos;
         ++at)
      ++n;
    return n == 3;
  }));
  std::string errors = server_->ReadLog("error.log");
  EXPECT_THAT(errors, HasSubstr(R"(error: [{"status":"ng","session":"*****","token":"*****"}])"));
  EXPECT_THAT(errors, HasSubstr("faiedl to parse response body data:[not JSON: ***** *****]"));
  ExpectNoSecretInLogs();
}

}  // namespace
}  // namespace gptcollaboration
