// The server's health routes and its stop, in process over loopback:
// /livez and /readyz on HTTP/1.1 and HTTP/2, behind the allow-list and never
// access-logged; a stop that closes idle connections, answers requests in
// progress, sends HTTP/2 connections GOAWAY, closes WebSocket sessions with
// 1001 once their handler is done, closes what is still going on when its
// time is up, and calls each feature's OnStop after every disconnect.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "raw_ws_client.hpp"
#include "recording_feature.hpp"
#include "slow_server.hpp"
#include "test_server.hpp"
#include "ws_client.hpp"
#include "ws_frames.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits `d` inside a handler; a cancelled wait (the session ended) ends it
// early.
asio::awaitable<void> Sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A route that takes `d` to answer "slow done", and says when it began.
void AddSlowRoute(RecordingFeature& feature, Clock::duration d, std::atomic<int>& entered) {
  feature.setUpRoutes = [d, &entered](integratedServer::Router& router) {
    router.Handle("POST", "/slow",
                  [d, &entered](common::http::Request&) -> asio::awaitable<common::http::Response> {
                    ++entered;
                    co_await Sleep(d);
                    co_return common::http::TextResponse(200, "slow done");
                  });
    router.Handle("GET", "/slow",
                  [d, &entered](common::http::Request&) -> asio::awaitable<common::http::Response> {
                    ++entered;
                    co_await Sleep(d);
                    co_return common::http::TextResponse(200, "slow done");
                  });
  };
}

// A plain TCP connection driven byte by byte.
class RawConnection {
 public:
  explicit RawConnection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) error_ = errno;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int error() const { return error_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until `until` is in the text (or the connection ends).
  std::string ReadUntil(const std::string& until) {
    char buffer[4096];
    while (in_.find(until) == std::string::npos) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
    return std::exchange(in_, std::string());
  }
  // Everything until the server ends the connection (or 20 s pass).
  std::string ReadToEnd() { return ReadUntil(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  std::string in_;
};

bool RefusesConnections(unsigned short port) {
  return WaitFor([port] {
    RawConnection probe(port);
    return !probe.connected() && probe.error() == ECONNREFUSED;
  });
}

// ---- health ----

TEST(Health, LivenessAndReadinessBehindTheAllowListAndNeverAccessLogged) {
  struct Case {
    std::string name;
    std::string allowHosts;
    integratedServer::ReadinessChecks extra;
    int liveStatus;
    std::string liveBody;
    int readyStatus;
    std::string readyBody;
  };
  const std::string forbidden = "403 Forbidden";
  std::vector<Case> cases = {
      {"ready",
       "localhost",
       {},
       200,
       R"({"status":"ok"})",
       200,
       R"({"checks":{"listener":"ok","shutdown":"ok"},"status":"ok"})"},
      {"a check of start-up that fails",
       "localhost",
       {{"broker", [] { return std::string("disconnected"); }},
        {"cache", [] { return std::string(); }}},
       200,
       R"({"status":"ok"})",
       503,
       R"({"checks":{"listener":"ok","shutdown":"ok","broker":"disconnected","cache":"ok"},)"
       R"("status":"ng"})"},
      {"a peer off the allow-list", "10.0.0.5", {}, 403, forbidden, 403, forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServerOptions options;
    options.config = {{"nodeAllowHosts", c.allowHosts}};
    options.readinessChecks = c.extra;
    TestServer server(std::move(options));
    ASSERT_TRUE(server.Start().ok());
    auto live = HttpRequest(server.Port(), "GET", "/livez");
    ASSERT_TRUE(live.ok()) << live.error().text;
    EXPECT_EQ(live->status, c.liveStatus);
    EXPECT_EQ(live->body, c.liveBody);
    auto ready = HttpRequest(server.Port(), "GET", "/readyz");
    ASSERT_TRUE(ready.ok()) << ready.error().text;
    EXPECT_EQ(ready->status, c.readyStatus);
    EXPECT_EQ(ready->body, c.readyBody);
    if (c.readyStatus != 403) {
      EXPECT_EQ(ready->Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    }
    EXPECT_EQ(server.Server().Ready(), c.readyStatus != 503);
    RawConnection head(server.Port());
    ASSERT_TRUE(head.Send("HEAD /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string headAnswer = head.ReadToEnd();
    EXPECT_THAT(headAnswer, StartsWith("HTTP/1.1 " + std::to_string(c.readyStatus) + " "));
    EXPECT_THAT(headAnswer, ::testing::EndsWith("\r\n\r\n"));
    // Another request is logged; the health routes never are.
    ASSERT_TRUE(HttpRequest(server.Port(), "GET", "/other").ok());
    ASSERT_TRUE(server.Stop().ok());
    std::string access = server.ReadLog("http.log");
    EXPECT_THAT(access, HasSubstr("\"GET /other HTTP/1.1\" 404 "));
    EXPECT_THAT(access, ::testing::Not(HasSubstr("/livez")));
    EXPECT_THAT(access, ::testing::Not(HasSubstr("/readyz")));
  }
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlAnswer {
  long status = 0;
  long version = 0;
  std::string body;
};

CurlAnswer Fetch(const std::string& url, const std::string& caFile, long httpVersion) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
  }
  curl_easy_cleanup(curl);
  return answer;
}

TEST(Health, AnsweredOverHttp2AsOverHttp11) {
  const auto& certs = support::Certificates();
  TestServerOptions options;
  options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
  for (auto [version, expected] : {std::pair{CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0},
                                   std::pair{CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1}}) {
    SCOPED_TRACE(expected);
    CurlAnswer live = Fetch(base + "/livez", certs.caFile, version);
    EXPECT_EQ(live.version, expected);
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.body, R"({"status":"ok"})");
    CurlAnswer ready = Fetch(base + "/readyz", certs.caFile, version);
    EXPECT_EQ(ready.version, expected);
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, R"({"checks":{"listener":"ok","shutdown":"ok"},"status":"ok"})");
  }
  ASSERT_TRUE(server.Stop().ok());
  EXPECT_THAT(server.ReadLog("http.log"), ::testing::Not(HasSubstr("z HTTP/")));
}

// ---- the stop ----

// Reads a session's frames until its close frame and answers it; the texts
// before it are kept.
struct SessionEnd {
  int code = -1;  // 0: the connection ended without a close frame
  std::vector<std::string> texts;
};
SessionEnd AwaitClose(RawWsClient& ws) {
  SessionEnd end;
  for (;;) {
    auto frame = ws.ReadFrame(20s);
    if (!frame.ok()) {
      end.code = 0;
      return end;
    }
    if (frame->opcode == 0x1) end.texts.push_back(frame->payload);
    if (frame->opcode != 0x8) continue;
    end.code = frame->CloseCode();
    (void)ws.Send(ClientFrame(0x88, frame->payload));
    return end;
  }
}

// Over plain HTTP/1.1: the idle kept-alive connection closes, the request
// whose body is still arriving is answered as its connection's last, new
// connections are refused, every session is sent 1001 (the one whose
// message is being handled after the handler's answer), and the features'
// OnStop come after every disconnect, before their deadline.
TEST(Stop, DrainsHttp11ConnectionsAndWebSocketSessions) {
  auto viewer = std::make_shared<RecordingFeature>("sv");
  std::atomic<int> entered{0};
  AddSlowRoute(*viewer, 10ms, entered);
  std::atomic<int> handling{0};
  viewer->onMessage = [&handling](const integratedServer::SessionPtr& session,
                                  std::string message) -> asio::awaitable<void> {
    ++handling;
    co_await Sleep(500ms);
    session->Write("handled " + message);
  };
  TestServerOptions options;
  options.features.smartViewer = viewer;
  options.drain = {.window = 1s, .closing = 2s, .allowance = 5s};
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  const unsigned short port = server.Port();

  RawConnection idle(port);
  ASSERT_TRUE(idle.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_THAT(idle.ReadUntil("{\"status\":\"ok\"}"), StartsWith("HTTP/1.1 200 "));
  RawConnection upload(port);
  ASSERT_TRUE(upload.Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nhal"));

  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<RawWsClient>> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto ws = RawWsClient::Connect(port, "/svwr");
    ASSERT_TRUE(ws.ok()) << ws.error().text;
    sessions.push_back(std::move(*ws));
  }
  ASSERT_TRUE(sessions[0]->Send(ClientFrame(0x81, "last words")).ok());
  ASSERT_TRUE(WaitFor([&] { return handling == 1 && viewer->Count("connect") == kSessions; }));

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(); });
  EXPECT_TRUE(RefusesConnections(port));
  EXPECT_FALSE(server.Server().Ready());
  EXPECT_EQ(idle.ReadToEnd(), "");  // closed without a word
  ASSERT_TRUE(upload.Send("f!!"));
  std::string answer = upload.ReadToEnd();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("slow done"));

  for (int i = 0; i < kSessions; ++i) {
    SessionEnd end = AwaitClose(*sessions[i]);
    EXPECT_EQ(end.code, 1001) << i;
    if (i == 0) {
      EXPECT_THAT(end.texts, ::testing::ElementsAre("handled last words"));
    }
  }
  ASSERT_TRUE(stopped.get().ok());
  EXPECT_EQ(viewer->Count("disconnect"), kSessions);
  EXPECT_EQ(viewer->Count("stop"), 1);
  RecordingFeature::StopSeen stop = viewer->Stop();
  EXPECT_EQ(stop.disconnects, kSessions);
  EXPECT_GT(stop.deadline, stop.calledAt);
  std::string info = server.ReadLog("rserver.log");
  // (The other connections: the two above, and the probes that came
  // before the listener closed.)
  EXPECT_THAT(info, ::testing::ContainsRegex("Stopping server: 4 WebSocket sessions close within "
                                             "1s, [0-9]+ other connections finish what they do."));
  EXPECT_THAT(info, HasSubstr("Server stopped."));
}

// What is still going on when the time is up is closed: a session whose
// handler never finishes (no close frame; its handler's wait is cancelled
// and its disconnect still runs) and a request whose handler never answers.
TEST(Stop, WhatIsStillGoingOnWhenTheTimeIsUpIsClosedHard) {
  auto viewer = std::make_shared<RecordingFeature>("sv");
  std::atomic<int> entered{0};
  AddSlowRoute(*viewer, 60s, entered);
  std::atomic<int> handling{0};
  viewer->onMessage = [&handling](const integratedServer::SessionPtr&,
                                  std::string) -> asio::awaitable<void> {
    ++handling;
    co_await Sleep(60s);
  };
  TestServerOptions options;
  options.features.smartViewer = viewer;
  options.drain = {.window = 0s, .closing = 300ms, .allowance = 1s};
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  auto ws = RawWsClient::Connect(server.Port(), "/svwr");
  ASSERT_TRUE(ws.ok()) << ws.error().text;
  ASSERT_TRUE((*ws)->Send(ClientFrame(0x81, "never done")).ok());
  RawConnection request(server.Port());
  ASSERT_TRUE(request.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return handling == 1 && entered == 1; }));

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(); });
  EXPECT_EQ(AwaitClose(**ws).code, 0);
  EXPECT_EQ(request.ReadToEnd(), "");
  ASSERT_TRUE(stopped.get().ok());
  EXPECT_EQ(viewer->Count("disconnect"), 1);
  EXPECT_EQ(viewer->Stop().disconnects, 1);
  EXPECT_THAT(server.ReadLog("rserver.log"),
              HasSubstr("Stopping server: 2 connections still open are closed."));
}

// An HTTP/2 connection: GOAWAY for its streams; an idle one. Frames are
// read raw: the frame types and the GOAWAY frames (last stream id, code).
struct GoAway {
  std::uint32_t lastStream = 0;
  std::uint32_t code = 0;
};
struct Http2Watch {
  std::vector<GoAway> goAways;
  bool closedByServer = false;
};

// Opens an HTTP/2 connection that sends nothing after its preface; `opened`
// turns true once the server's SETTINGS have come. Reads until the server
// ends the connection (20 s at most).
Http2Watch WatchIdleHttp2(unsigned short port, const std::string& caFile,
                          std::atomic<bool>& opened) {
  namespace beast = boost::beast;
  Http2Watch watch;
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(caFile);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls.native_handle(), kH2, sizeof kH2);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(20s);
  beast::error_code ec;
  tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return watch;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return watch;
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  hello += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  asio::write(stream, asio::buffer(hello), ec);
  if (ec) return watch;
  std::string in;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]));
  };
  for (;;) {
    while (in.size() >= 9) {
      std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (in.size() < 9 + length) break;
      int type = static_cast<int>(byte(3));
      if (type == 4) opened = true;
      if (type == 7 && length >= 8)
        watch.goAways.push_back(
            {((byte(9) << 24) | (byte(10) << 16) | (byte(11) << 8) | byte(12)) & 0x7fffffffu,
             (byte(13) << 24) | (byte(14) << 16) | (byte(15) << 8) | byte(16)});
      in.erase(0, 9 + length);
    }
    char buffer[4096];
    tcp.expires_after(20s);
    std::size_t n = stream.read_some(asio::buffer(buffer), ec);
    in.append(buffer, n);
    if (ec) {
      watch.closedByServer = ec != beast::error::timeout;
      return watch;
    }
  }
}

// A stop tells an idle HTTP/2 connection GOAWAY twice, first as a notice
// (the largest stream id) and then naming the last stream taken (none),
// and ends it; a stream in flight on another connection is answered.
TEST(Stop, SendsHttp2GoAwayAndAnswersTheStreamsInFlight) {
  const auto& certs = support::Certificates();
  auto viewer = std::make_shared<RecordingFeature>("sv");
  std::atomic<int> entered{0};
  AddSlowRoute(*viewer, 500ms, entered);
  TestServerOptions options;
  options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
  options.features.smartViewer = viewer;
  options.drain = {.window = 0s, .closing = 5s, .allowance = 5s};
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  const unsigned short port = server.Port();

  std::atomic<bool> opened{false};
  auto idle =
      std::async(std::launch::async, [&] { return WatchIdleHttp2(port, certs.caFile, opened); });
  auto inFlight = std::async(std::launch::async, [&] {
    return Fetch("https://127.0.0.1:" + std::to_string(port) + "/slow", certs.caFile,
                 CURL_HTTP_VERSION_2TLS);
  });
  ASSERT_TRUE(WaitFor([&] { return opened && entered == 1; }));
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(); });

  CurlAnswer answer = inFlight.get();
  EXPECT_EQ(answer.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "slow done");
  Http2Watch watch = idle.get();
  EXPECT_TRUE(watch.closedByServer);
  ASSERT_EQ(watch.goAways.size(), 2u);
  EXPECT_EQ(watch.goAways[0].lastStream, 0x7fffffffu);
  EXPECT_EQ(watch.goAways[0].code, 0u);
  EXPECT_EQ(watch.goAways[1].lastStream, 0u);
  EXPECT_EQ(watch.goAways[1].code, 0u);
  ASSERT_TRUE(stopped.get().ok());
}

// An upgrade that arrives while the server stops gets no session.
TEST(Stop, RefusesUpgradesWhileStopping) {
  auto viewer = std::make_shared<RecordingFeature>("sv");
  std::atomic<int> entered{0};
  AddSlowRoute(*viewer, 300ms, entered);
  TestServerOptions options;
  options.features.smartViewer = viewer;
  options.drain = {.window = 0s, .closing = 2s, .allowance = 1s};
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  // The upgrade's head is in progress when the stop comes. (The request on
  // the second connection, sent after it, has reached its handler by then.)
  RawConnection upgrade(server.Port());
  ASSERT_TRUE(upgrade.Send("GET /svwr HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"));
  RawConnection request(server.Port());
  ASSERT_TRUE(request.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return entered == 1; }));

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(); });
  ASSERT_TRUE(RefusesConnections(server.Port()));
  ASSERT_TRUE(
      upgrade.Send("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string refused = upgrade.ReadToEnd();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(refused, ::testing::EndsWith("503 Service Unavailable"));
  EXPECT_THAT(request.ReadToEnd(), StartsWith("HTTP/1.1 200 "));
  ASSERT_TRUE(stopped.get().ok());
  EXPECT_EQ(viewer->Count("connect"), 0);
}

}  // namespace
}  // namespace testsupport
