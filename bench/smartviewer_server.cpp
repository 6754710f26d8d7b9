// The server side of the smart viewer fan-out benchmark: the real integrated
// server with the real smart viewer and web meeting features, one
// io_context thread, on 127.0.0.1 with a port the system chooses.
//
//   smartviewer_server
//
// Prints "port <n>" on standard output once it listens, then serves until
// standard input closes (the load generator holds the other end of it).
//
// The outside services answer at once, in place of the product's CGI
// modules: the web meeting webhook admits every "connect"; the viewer CGI
// takes the "vczSid" cookie as the user id and makes "p0" the presenter of
// every meeting.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "smartviewer/feature.hpp"
#include "test_server.hpp"
#include "webmeeting/feature.hpp"

namespace {

namespace asio = boost::asio;
using Answer = asio::awaitable<common::Result<httpClient::Response>>;

Answer ViewerCgi(httpClient::Request request) {
  httpClient::Response response;
  response.status = 200;
  std::string user(request.headers.Get("Cookie"));
  user.erase(0, user.find('=') + 1);
  if (request.url.find("cmd=svwrlogindetail") != std::string::npos)
    response.body = R"({"status":"ok","id":")" + user + R"(","user_type":"user"})";
  else
    response.body = R"({"status":"ok","data_id":"d","presenter_id":"p0","current_status":"begin"})";
  co_return response;
}

Answer Webhook(httpClient::Request) {
  httpClient::Response response;
  response.status = 200;
  response.body = R"({"allowed":true})";
  co_return response;
}

}  // namespace

int main() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }

  smartviewer::Options viewer;
  viewer.authDeadline = std::chrono::seconds(60);
  viewer.transport = ViewerCgi;
  viewer.cgiURL = "http://127.0.0.1:9/scripts/vcor/vcviewer.exe";

  webmeeting::Options meeting;
  meeting.authDeadline = std::chrono::seconds(60);
  meeting.diagnosticAction = "";
  meeting.webhookURL = "http://127.0.0.1:9/scripts/vcor/vcmeethook.exe";
  auto ice = std::make_shared<webmeeting::IceServerConfig>();
  (void)ice->Load(
      (std::filesystem::temp_directory_path() / "no-such-dir-smartviewer-bench").string(),
      {"example.net", "turnuser", "turnpass"});
  meeting.iceServers = ice;
  meeting.transport = Webhook;

  testsupport::TestServerOptions serverOptions;
  serverOptions.features.smartViewer = std::make_shared<smartviewer::Feature>(std::move(viewer));
  serverOptions.features.webMeeting = std::make_shared<webmeeting::Feature>(std::move(meeting));
  serverOptions.threads = 1;
  testsupport::TestServer server(std::move(serverOptions));
  if (common::Status started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  (void)server.Stop();
  return 0;
}
