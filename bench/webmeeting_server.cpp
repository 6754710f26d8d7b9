// The server side of the web meeting load benchmark: the real integrated
// server with the real web meeting feature, one io_context thread by default, on
// 127.0.0.1 with a port the system chooses.
//
//   webmeeting_server [--threads 1]
//
// --threads: io threads (0: one per core, as tidewire runs).
//
// Prints "port <n>" on standard output once it listens, then serves until
// standard input closes (the load generator holds the other end of it).
// A line on standard input is answered with one line on standard output:
//   stats  "stats sessions=<n> connections=<n> meetings=<n>": the hub's
//          live sessions, the web meeting's registry of connections and
//          its meetings
//   trim   "trimmed": freed heap memory returned to the system
//          (malloc_trim), so that resident memory shows what is still held
//
// Every "connect" is admitted at once: the webhook call is replaced by a
// transport that answers {"allowed":true}. WebSocket sessions opened on
// "/signaling?echo" (subprotocol "echo-protocol", the same route, hub and
// session writer) bypass the web meeting: each text message is written
// back to its sender as it is, the raw echo the relay is compared with.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "integratedServer/feature.hpp"
#include "test_server.hpp"
#include "webmeeting/feature.hpp"

namespace {

namespace asio = boost::asio;
using integratedServer::SessionPtr;

bool IsEcho(const SessionPtr& session) {
  return session->Request().query == "echo";
}

// The web meeting, with echo sessions picked out by their query.
class BenchFeature : public integratedServer::Feature {
 public:
  explicit BenchFeature(std::shared_ptr<webmeeting::Feature> meeting)
      : meeting_(std::move(meeting)) {}

  void OnConnect(const SessionPtr& session) override {
    if (!IsEcho(session)) meeting_->OnConnect(session);
  }
  asio::awaitable<void> OnMessage(const SessionPtr& session, std::string message) override {
    if (IsEcho(session)) {
      session->Write(std::move(message));
      co_return;
    }
    co_await meeting_->OnMessage(session, std::move(message));
  }
  bool OnMessageNow(const SessionPtr& session, std::string& message) override {
    if (IsEcho(session)) {
      session->Write(std::move(message));
      return true;
    }
    return meeting_->OnMessageNow(session, message);
  }
  asio::awaitable<void> OnDisconnect(const SessionPtr& session) override {
    if (!IsEcho(session)) co_await meeting_->OnDisconnect(session);
  }
  integratedServer::WebSocketService WebSocket() const override { return meeting_->WebSocket(); }
  std::vector<integratedServer::HttpRoute> HttpRoutes() override { return meeting_->HttpRoutes(); }

 private:
  std::shared_ptr<webmeeting::Feature> meeting_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) != "--threads") {
      std::fprintf(stderr, "usage: webmeeting_server [--threads 1]\n");
      return 2;
    }
    threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  // Up to a few thousand sessions.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }

  webmeeting::Options options;
  options.authDeadline = std::chrono::seconds(60);
  options.diagnosticAction = "";
  // The ICE list browsers get with every offer: the built-in STUN/TURN
  // entries of a configured domain.
  auto ice = std::make_shared<webmeeting::IceServerConfig>();
  (void)ice->Load(
      (std::filesystem::temp_directory_path() / "no-such-dir-webmeeting-bench").string(),
      {"example.net", "turnuser", "turnpass"});
  options.iceServers = ice;
  options.transport =
      [](httpClient::Request) -> asio::awaitable<common::Result<httpClient::Response>> {
    httpClient::Response response;
    response.status = 200;
    response.body = R"({"allowed":true})";
    co_return response;
  };
  auto meeting = std::make_shared<webmeeting::Feature>(std::move(options));

  testsupport::TestServerOptions serverOptions;
  serverOptions.features.webMeeting = std::make_shared<BenchFeature>(meeting);
  serverOptions.threads = threads;
  serverOptions.config["nodeWebhookURL"] = "http://127.0.0.1:9/scripts/vcor/vcmeethook.exe";
  testsupport::TestServer server(std::move(serverOptions));
  if (common::Status started = server.Start(); !started) {
    std::fprintf(stderr, "server: %s\n", started.error().text.c_str());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  std::string line;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "stats") {
      std::size_t connections, meetings;
      {
        auto& dataset = meeting->Dataset();
        std::shared_lock lock(dataset.Mutex);
        connections = dataset.Connections.size();
        meetings = dataset.Meetings.size();
      }
      std::printf("stats sessions=%zu connections=%zu meetings=%zu\n",
                  server.Server().Hub().SessionCount(), connections, meetings);
    } else if (line == "trim") {
      malloc_trim(0);
      std::printf("trimmed\n");
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
    line.clear();
  }
  (void)server.Stop();
  return 0;
}
