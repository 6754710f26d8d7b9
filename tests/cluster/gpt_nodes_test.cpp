// GPT collaboration over three nodes that share one redis-server: a chat
// request posted to any node tells the session's pages on every node, each
// once, and while Redis is away the posting node's own pages still hear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cluster/node.hpp"
#include "common/json.hpp"
#include "common/query.hpp"
#include "execution/outbound.hpp"
#include "gpt_standin.hpp"
#include "gptcollaboration/feature.hpp"
#include "redis_server.hpp"
#include "test_server.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "sk-KEY-1";
constexpr char kSession[] = "SESS-A";
constexpr char kUnknownReply[] = R"({"message":"unknown action","status":"ng"})";

// The id goes in as a JSON string, so Notice("1") holds "id":"1". Tests compare the whole text,
// which makes key order and spacing count as well.
std::string Notice(const std::string& id) {
  return R"({"action":"completed_answer_from_gpt","id":")" + id + R"(","status":"ok"})";
}

struct Page {
  std::unique_ptr<testsupport::WsClient> ws;

  // A failed or timed-out read comes back as the error text in angle brackets. That can equal no
  // JSON reply, so the comparison in the caller fails and prints the reason.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    auto r = ws->ReceiveText(timeout);
    return r.ok() ? *r : "<" + r.error().text + ">";
  }
  void Connect(const std::string& user, const std::string& session) {
    ASSERT_TRUE(ws->SendText(R"({"action":"connect","user_id":")" + user + R"(","session_id":")" +
                             session + R"("})")
                    .ok());
    // Waiting for this reply means the page is known to its node before the test posts anything.
    ASSERT_EQ(Next(), R"({"status":"ok"})");
  }
  // Nothing more arrived: after a pause, an unknown action's reply is next.
  bool Quiet() {
    // The pause gives a late duplicate time to arrive. It would then be read ahead of the probe's
    // reply and turn the comparison false.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(ws->SendText(R"({"action":"probe"})").ok());
    return Next() == kUnknownReply;
  }
};

// Fields are destroyed in reverse order: the server goes first, then this reference to the node,
// and last the outbound whose context both were given.
struct Member {
  execution::Outbound outbound;
  std::shared_ptr<cluster::Node> node;
  std::unique_ptr<testsupport::TestServer> server;
};

struct GptOverNodes : ::testing::Test {
  support::RedisServer redis;
  support::HttpStandIn gpt{support::ChatGptResponder({.accessKey = kKey})};
  support::HttpStandIn cgi{support::GptLinkResponder({.cookie = kSession})};
  std::vector<Member> members;

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      Member m;
      m.outbound = execution::MakeOutbound({});
      cluster::NodeOptions nodeOptions;
      nodeOptions.address = *cluster::redis::ParseUrl(redis.Url());
      // Short retry delays keep reconnecting quick next to the ten seconds allowed for joining
      // below.
      nodeOptions.retryFirst = 50ms;
      nodeOptions.retryMost = 200ms;
      m.node = cluster::Node::Create(m.outbound.context->get_executor(), nodeOptions, {}, {});
      gptcollaboration::Options options;
      options.gpt = m.outbound.Gpt();
      options.cgi = m.outbound.Cgi();
      options.webhookURL = cgi.Url("/scripts/vcor/vcmeethook.exe");
      // The feature gets its node here, before either the server or the node has started.
      options.peers = m.node;
      testsupport::TestServerOptions serverOptions;
      serverOptions.features.gptCollaboration =
          std::make_shared<gptcollaboration::Feature>(options);
      serverOptions.context = m.outbound.context;
      m.server = std::make_unique<testsupport::TestServer>(std::move(serverOptions));
      auto started = m.server->Start();
      ASSERT_TRUE(started.ok()) << started.error().text;
      m.node->Start();
      members.push_back(std::move(m));
    }
    // An empty Failure() means the node has joined. The wait comes after all three have started,
    // and a node that does not make it in time fails the assertion with its own reason.
    for (auto& m : members) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (!m.node->Failure().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(m.node->Failure(), "");
    }
  }

  Page Open(int member) {
    auto ws = testsupport::WsClient::Connect(members[member].server->Port(), "/gpt-collaboration",
                                             "gpt-collaboration-protocol");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    // After a failed connect the page holds a null client; the expectation above has already
    // recorded the error.
    return Page{ws.ok() ? std::move(*ws) : nullptr};
  }

  // Returns the HTTP status, or -1 when no response came, so a caller's comparison with 200 covers
  // both kinds of failure. The JSON is query-escaped as a whole before it is sent as the body.
  int Post(int member) {
    std::string chat = R"({"data":{"url":"http://127.0.0.1:9/x/vcgptlink.exe","session":")" +
                       std::string(kSession) + R"(","token":"TOK","endpoint":")" +
                       gpt.Url("/v1/chat/completions") + R"(","access_key":")" + kKey +
                       R"(","model":"gpt-4o","messages":[{"from":"user","content":"hi"}]}})";
    auto r = testsupport::HttpRequest(members[member].server->Port(), "POST", "/gpt-content-send",
                                      {}, common::QueryEscape(chat));
    return r.ok() ? r->status : -1;
  }
};

TEST_F(GptOverNodes, AnAnswerPostedToAnyNodeReachesTheSessionsPagesOnEveryNodeOnce) {
  Page onA = Open(0), onB = Open(1), onC = Open(2), otherOnC = Open(2);
  onA.Connect("u1", kSession);
  onB.Connect("u1", kSession);
  onC.Connect("u1", kSession);
  // This page shares a node with onC but not the session, so it shows that delivery goes by
  // session and not by node.
  otherOnC.Connect("u2", "SESS-B");

  ASSERT_EQ(Post(1), 200);
  EXPECT_EQ(onA.Next(), Notice("1"));
  EXPECT_EQ(onB.Next(), Notice("1"));
  EXPECT_EQ(onC.Next(), Notice("1"));
  // The second post goes through another node, yet the expected id moves on from 1 to 2 for the
  // pages on all three nodes.
  ASSERT_EQ(Post(2), 200);
  EXPECT_EQ(onA.Next(), Notice("2"));
  EXPECT_EQ(onB.Next(), Notice("2"));
  EXPECT_EQ(onC.Next(), Notice("2"));
  for (Page* page : {&onA, &onB, &onC, &otherOnC}) EXPECT_TRUE(page->Quiet());
}

TEST_F(GptOverNodes, WithRedisAwayThePostingNodesOwnPagesStillHear) {
  Page onA = Open(0), onB = Open(1);
  onA.Connect("u1", kSession);
  onB.Connect("u1", kSession);
  redis.Kill();
  auto until = std::chrono::steady_clock::now() + 5s;
  // Posting before node 0 has noticed the loss would test a different case, so the test waits
  // until Failure() has a text.
  while (members[0].node->Failure().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(members[0].node->Failure(), "");
  ASSERT_EQ(Post(0), 200);
  EXPECT_EQ(onA.Next(), Notice("1"));
  // Page B has the same session but sits on another node, which the notice cannot reach without
  // Redis.
  EXPECT_TRUE(onB.Quiet());
}

}  // namespace
