// Calls to the web server made at a session's end, to servers that accept
// and never answer: web meeting's "connection.destroyed" event, queued as
// the session closes, whose attempts have a time limit of their own; and a
// smart viewer message received before the session ended and handled after
// it, which the CGI client's limit for calls that no session waits for
// ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "execution/outbound.hpp"
#include "httpClient/http_client.hpp"
#include "http_standin.hpp"
#include "silent_server.hpp"
#include "smartviewer/feature.hpp"
#include "test_server.hpp"
#include "webmeeting/feature.hpp"
#include "ws_client.hpp"

namespace httpClient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SessionEnd, ClosingEventToAWebhookThatNeverAnswersIsGivenUpAtTheLimitAndRetried) {
  support::SilentServer silent;
  execution::Outbound outbound = execution::MakeOutbound({.unattendedLimit = 1h});
  webmeeting::Options options;
  options.events.attemptLimit = 300ms;
  options.events.maxRetry = 10ms;
  options.transport = outbound.Cgi();
  options.diagnosticAction = "";
  auto ice = std::make_shared<webmeeting::IceServerConfig>();
  (void)ice->Load(std::filesystem::temp_directory_path().string() + "/no-such-dir-q4",
                  {"example.net", "turnuser", "turnpass"});
  options.iceServers = ice;
  testsupport::TestServerOptions serverOptions;
  const std::string hook = silent.Url("/scripts/vcor/vcmeethook.exe");
  options.webhookURL = hook;
  serverOptions.features.webMeeting = std::make_shared<webmeeting::Feature>(std::move(options));
  serverOptions.context = outbound.context;
  testsupport::TestServer server(std::move(serverOptions));
  auto started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  {
    auto page = testsupport::WsClient::Connect(server.Port(), "/signaling", "echo-protocol");
    ASSERT_TRUE(page.ok()) << page.error().text;
    ASSERT_TRUE((*page)->Close().ok());
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return silent.RequestHeads() >= 1; }));
  EXPECT_THAT(silent.Received().front(), HasSubstr(R"("type":"connection.destroyed")"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return silent.ClosedByPeer() >= 1; }))
      << "the attempt is given up, not left waiting";
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return server.ReadLog("error.log")
               .find("webhook event not delivered, will retry: Post \"" + hook +
                     "\": no answer within 300 ms.") != std::string::npos;
  })) << server.ReadLog("error.log");
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto received = silent.Received();
    return received.size() >= 2 && received[1] == received[0];
  })) << "and tried again, the same request on a new connection";
}

// A join received while another one waits for the viewer CGI: when the page
// leaves, the waiting call is cancelled with its session, and the queued
// join, handled after the end, is given up at the limit. Its session's end
// then completes.
TEST(SessionEnd, AMessageHandledAfterItsSessionEndedIsGivenUpAtTheLimit) {
  support::HttpStandIn cgi([](const support::RecordedRequest& request) {
    if (request.target.find("cmd=svwrlogindetail") != std::string::npos)
      return support::StandInAnswer{200, R"({"status":"ok","id":"u1","user_type":"user"})"};
    return support::StandInAnswer{200, R"({"status":"ok"})", std::chrono::hours(1)};
  });
  execution::Outbound outbound = execution::MakeOutbound({.unattendedLimit = 300ms});
  smartviewer::Options options;
  options.authDeadline = 20s;
  options.transport = outbound.Cgi();
  options.cgiURL = cgi.Url("/scripts/vcor/vcviewer.exe");
  auto feature = std::make_shared<smartviewer::Feature>(std::move(options));
  testsupport::TestServerOptions serverOptions;
  serverOptions.features.smartViewer = feature;
  serverOptions.context = outbound.context;
  testsupport::TestServer server(std::move(serverOptions));
  auto started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  {
    auto page = testsupport::WsClient::Connect(server.Port(), "/svwr");
    ASSERT_TRUE(page.ok()) << page.error().text;
    ASSERT_TRUE(
        (*page)
            ->SendText(R"({"type":"SEND_AUTH_INFO","payload":{"sessionId":"s1","token":"t1"}})")
            .ok());
    auto authed = (*page)->ReceiveText();
    ASSERT_TRUE(authed.ok()) << authed.error().text;
    ASSERT_EQ(*authed, R"({"type":"RECEIVE_AUTH_INFO"})");
    const std::string join =
        R"({"type":"DocumentViewer/Meeting/SEND_MEETING_INFO","payload":{"module":"doc","id":"m1"}})";
    ASSERT_TRUE((*page)->SendText(join).ok());
    ASSERT_TRUE(cgi.WaitForRequests(2));
    ASSERT_TRUE((*page)->SendText(join).ok());
    ASSERT_TRUE((*page)->Close().ok());
  }
  ASSERT_TRUE(cgi.WaitForRequests(3)) << "the queued join is handled after the end";
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return server.ReadLog("error.log")
               .find(
                   "call to the web server given up: no answer within 300 ms, and no session "
                   "waits for it. method: [GET] url: [" +
                   cgi.Url("/scripts/vcor/vcviewer.exe") + "]") != std::string::npos;
  })) << server.ReadLog("error.log");
  // The session's end has run: the user is no longer connected.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::shared_lock lock(feature->Dataset().Mutex);
    return feature->Dataset().Connections.empty();
  }));
}

}  // namespace
}  // namespace httpClient
