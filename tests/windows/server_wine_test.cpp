// tidewire.exe under Wine, run in a console and reached from Linux over
// loopback: plain HTTP, a web meeting through the webhook stand-in, and TLS
// with HTTP/2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/json.hpp"
#include "raw_socket.hpp"
#include "slow_server.hpp"
#include "webhook_standin.hpp"
#include "wine.hpp"
#include "ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the Linux curl command says of one HTTP/2 request over TLS:
// "<http version> <status>".
std::string CurlHttp2(unsigned short port, const std::string& caFile) {
  // The body is discarded and -w prints just the version and status, for example "2 200". With
  // --cacert curl verifies the server's certificate against the test CA, so a bad chain fails the
  // request. If the server does not agree to HTTP/2, the version reads "1.1".
  std::string command =
      "curl -s --http2 --max-time 5 --cacert '" + caFile +
      "' -o /dev/null -w '%{http_version} %{http_code}' https://127.0.0.1:" + std::to_string(port) +
      "/ 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

class ServerUnderWine : public ::testing::Test {
 protected:
  // Starts tidewire.exe with `config` plus a free port, and waits until
  // `ready` says the port answers.
  void Start(const std::string& config, const std::function<bool()>& ready) {
    app_.WriteConfig("nodePort=" + std::to_string(port_) + "\n" + config);
    app_.Start({});
    // Polls every 200 ms for up to 60 seconds. `ready` may run many times, so it must be
    // repeatable.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
      if (ready()) return;
      std::this_thread::sleep_for(200ms);
    }
    wine::Outcome o = app_.Wait(5s);
    // FAIL returns only from Start, so the calling test goes on and its own checks run as well.
    FAIL() << "tidewire.exe did not answer on " << port_ << "\nstdout:\n"
           << o.out << "\nstderr:\n"
           << o.err;
  }
  void StartPlain(const std::string& config) {
    // Any HTTP answer counts as ready; the status code is not looked at.
    Start(config, [&] { return testsupport::HttpRequest(port_, "GET", "/", {}, {}, 2s).ok(); });
  }
  std::string Log(const std::string& name) {
    return wine::ReadFile(app_.root() + "/bin/log/" + name);
  }

  wine::Installation app_;
  unsigned short port_ = static_cast<unsigned short>(testsupport::FreePort());
};

TEST_F(ServerUnderWine, VersionAndPathsBesideTheExecutable) {
  wine::Outcome v = app_.Run({"-v"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "Version: 1.0.1.0\n");
  // Has to come before StartPlain, because the running server creates this directory.
  EXPECT_FALSE(std::filesystem::exists(app_.root() + "/bin/log"));

  // The default configuration is ../data/rserver.conf from the executable,
  // and the logs go to the directory "log" beside it.
  StartPlain("");
  EXPECT_THAT(Log("rserver.log"), HasSubstr("Starting server."));
  EXPECT_THAT(Log("rserver.log"), HasSubstr(std::to_string(port_)));
}

TEST_F(ServerUnderWine, AMeetingIsAuthenticatedByTheWebhookAndRelaysAnOffer) {
  support::WebhookStandIn hook;
  // With event metadata in the answer the server also reports a connection
  // that ends ("connection.destroyed").
  hook.SetResponder([](const support::WebhookRequest&) {
    return support::WebhookAnswer{200, R"({"allowed":true,"event_metadata":{"room":"r"}})"};
  });
  StartPlain("nodeWebhookURL=" + hook.Url() + "\n");
  // The quotes carry backslashes because this text is placed inside a JSON string of the connect
  // message.
  const std::string metadata = R"({\"session\":\"s\",\"token\":\"t\",\"room\":\"r\"})";
  struct Peer {
    std::unique_ptr<testsupport::WsClient> ws;
    std::string user, id;
  };
  // Uses EXPECT throughout, since the ASSERT macros return without a value and cannot be used in a
  // lambda that returns a Peer. On failure the Peer comes back incomplete, which the caller's
  // ASSERTs on `ws` and `id` catch.
  auto join = [&](const std::string& user) {
    Peer p;
    auto ws = testsupport::WsClient::Connect(port_, "/signaling", "echo-protocol");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    if (!ws.ok()) return p;
    p.ws = std::move(*ws);
    p.user = user;
    EXPECT_EQ(p.ws->handshake().Header("Sec-WebSocket-Protocol"), "echo-protocol");
    EXPECT_TRUE(p.ws->SendText(R"({"action":"connect","connect_id":"m1","user_id":")" + user +
                               R"(","role":"chair","metadata":")" + metadata + R"("})")
                    .ok());
    // Two messages follow a connect, the reply and the client's own join notice, and either may
    // come first. Only the notice carries the client id the server assigned.
    for (int i = 0; i < 2; ++i) {
      auto text = p.ws->ReceiveText(20s);
      EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().text);
      if (!text.ok()) break;
      if (text->find("receive_push") == std::string::npos) {
        EXPECT_EQ(*text,
                  R"({"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"})");
        continue;
      }
      auto notice = common::json::DecodeObject(*text);
      EXPECT_TRUE(notice.ok()) << *text;
      if (notice.ok()) p.id = std::string(notice->at("data").at("client_id").as_string());
    }
    return p;
  };
  Peer a = join("ua");
  Peer b = join("ub");
  ASSERT_TRUE(a.ws && b.ws);
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());
  // This notice must be read now, or it would still be queued and be taken for the offer further
  // down.
  auto seen = a.ws->ReceiveText();  // b's join notice
  ASSERT_TRUE(seen.ok());
  EXPECT_THAT(*seen, HasSubstr(b.id));

  ASSERT_TRUE(b.ws->SendText(R"({"action":"offer","client_id":")" + a.id +
                             R"(","data":{"sdp":"v=0\r\n","type":"offer"}})")
                  .ok());
  EXPECT_EQ(*b.ws->ReceiveText(), R"({"result":"ok","type":"sent_offer"})");
  auto offer = a.ws->ReceiveText();
  ASSERT_TRUE(offer.ok());
  // "b" addressed the offer to a.id, but "a" receives it with b.id: the server replaces the target
  // with the sender, so that "a" knows whom to answer. Only the start is compared, which leaves
  // the content of iceServers open.
  EXPECT_THAT(*offer, StartsWith(R"({"client_id":")" + b.id +
                                 R"(","data":{"sdp":"v=0\r\n","type":"offer"},"iceServers":)"));

  // The webhook saw both authentications with the meeting's metadata, and
  // hears of a connection that ends.
  auto requests = hook.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("connect_id":"m1")"));
  ASSERT_TRUE(b.ws->Close().ok());
  // The report is sent after the close and arrives on its own time, so wait for it before indexing
  // the third request.
  ASSERT_TRUE(hook.WaitForRequests(3));
  EXPECT_THAT(hook.Requests()[2].body, HasSubstr(R"("type":"connection.destroyed")"));
  EXPECT_THAT(hook.Requests()[2].body, HasSubstr(b.id));

  // The metrics saw it all.
  auto metrics = testsupport::HttpRequest(port_, "GET", "/metrics");
  ASSERT_TRUE(metrics.ok()) << metrics.error().text;
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Two sessions are "ua" and "ub"; three messages are their two connects and one offer, the close
  // not being counted. One meeting remains because "a" is still connected to "m1".
  for (const char* line : {
           "tidewire_build_info{version=\"1.0.1.0\",platform=\"windows\"} 1\n",
           "tidewire_websocket_sessions_accepted_total{feature=\"webmeeting\",transport=\"ws\"} "
           "2\n",
           "tidewire_websocket_messages_received_total{feature=\"webmeeting\"} 3\n",
           "tidewire_webmeeting_meetings 1\n",
       })
    EXPECT_THAT(metrics->body, HasSubstr(line));
}

TEST_F(ServerUnderWine, TlsNegotiatesHttp2) {
  const support::TestCertificates& certs = support::Certificates();
  std::string answer;
  // `answer` is captured by reference, so after Start it holds the last poll's result. The space
  // in "2 " ensures that the whole version is "2".
  Start("nodeSSLCert=" + certs.serverCertFile + "\nnodeSSLKey=" + certs.serverKeyFile + "\n", [&] {
    answer = CurlHttp2(port_, certs.caFile);
    return answer.starts_with("2 ");
  });
  EXPECT_THAT(answer, StartsWith("2 ")) << "HTTP/2 over TLS";
}

}  // namespace
