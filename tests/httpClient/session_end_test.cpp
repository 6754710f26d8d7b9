// The CGI client's limit for calls that no session waits for, where the
// server makes such a call at a session's end: web meeting's
// "connection.destroyed" event, sent while the session closes, to a webhook
// that accepts and never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "httpClient/http_client.hpp"
#include "silent_server.hpp"
#include "test_server.hpp"
#include "webmeeting/feature.hpp"
#include "ws_client.hpp"

namespace httpClient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(SessionEnd, ClosingEventToAWebhookThatNeverAnswersIsGivenUpAtTheLimit) {
  support::SilentServer silent;
  webmeeting::Options options;
  options.diagnosticAction = "";
  auto ice = std::make_shared<webmeeting::IceServerConfig>();
  (void)ice->Load(std::filesystem::temp_directory_path().string() + "/no-such-dir-q4",
                  {"example.net", "turnuser", "turnpass"});
  options.iceServers = ice;
  testsupport::TestServerOptions serverOptions;
  serverOptions.features.webMeeting = std::make_shared<webmeeting::Feature>(std::move(options));
  const std::string hook = silent.Url("/scripts/vcor/vcmeethook.exe");
  serverOptions.config = {{"nodeWebhookURL", hook}};
  testsupport::TestServer server(std::move(serverOptions));
  auto started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  SetUpHttpClient(server.Server().Executor(), {.unattendedLimit = 300ms});

  {
    auto page = testsupport::WsClient::Connect(server.Port(), "/signaling", "echo-protocol");
    ASSERT_TRUE(page.ok()) << page.error().text;
    ASSERT_TRUE((*page)->Close().ok());
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return silent.RequestHeads() == 1; }));
  EXPECT_THAT(silent.Received().front(), HasSubstr(R"("type":"connection.destroyed")"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return silent.ClosedByPeer() == 1; }))
      << "the call is given up, not left waiting";
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return server.ReadLog("error.log")
               .find(
                   "call to the web server given up: no answer within 300 ms, and no session "
                   "waits for it. method: [POST] url: [" +
                   hook + "]") != std::string::npos;
  })) << server.ReadLog("error.log");
}

}  // namespace
}  // namespace httpClient
