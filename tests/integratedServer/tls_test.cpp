// The integrated server with TLS: broken settings end Run before any port
// is tried; working ones serve HTTPS with HTTP/1.1 and HTTP/2 by ALPN.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "raw_socket.hpp"
#include "recording_feature.hpp"
#include "slow_server.hpp"
#include "test_server.hpp"

namespace testsupport {
namespace {

// Takes the text of a config file, not its path, and splits its lines at "=". The first test uses
// it to show that a refused start leaves the saved rserverURL as configured.
std::string RserverURLOf(const std::string& file) {
  return config::Config::Parse(file, "=")["rserverURL"];
}

// Each case must fail in Start with a message, with the port hook never called and the config file
// still holding its URL. The https URL with port 3001 gives the last check a value that an early
// rewrite would change.
TEST(IntegratedServerTls, BrokenSettingsEndRunBeforeAnyPortIsTried) {
  const auto& certs = support::Certificates();
  // The empty CA file has one fixed message, so it is compared exactly. The two cases that pair
  // the certificate with another key, with and without a CA, only need some text.
  struct Case {
    std::string cert, key, ca;
    std::string error;  // empty: any text that is not empty
  } cases[] = {
      {certs.serverCertFile, certs.serverKeyFile, certs.emptyFile, "failed to append CA"},
      {certs.serverCertFile, certs.otherKeyFile, certs.caFile, ""},
      {certs.serverCertFile, certs.otherKeyFile, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.ca);
    int attempts = 0;
    TestServerOptions options;
    options.config = {{"nodePort", ""},
                      {"PortRange", "40000,40002"},
                      {"rserverURL", "https://rt.example.com:3001"},
                      {"nodeSSLCert", c.cert},
                      {"nodeSSLKey", c.key},
                      {"nodeSSLCa", c.ca}};
    // The hook holds a reference to attempts, which is declared before the server and so outlives
    // it. Both are new in each round, so no count carries over to the next case.
    options.onPortAttempt = [&](long long) { ++attempts; };
    TestServer server(std::move(options));
    common::Status started = server.Start();
    ASSERT_FALSE(started.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(started.error().text.empty());
    } else {
      EXPECT_EQ(started.error().text, c.error);
    }
    EXPECT_EQ(attempts, 0);
    EXPECT_EQ(RserverURLOf(server.ReadFile(server.ConfigPath())), "https://rt.example.com:3001");
  }
}

// A libcurl write callback. The data has no terminating NUL, so its length is size * n, and a body
// may come in several calls, hence the append. Returning any other count makes curl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The zeros remain when the transfer fails, so a test that expects a real status or version fails
// then too. version holds curl's CURL_HTTP_VERSION_ constants, not a number such as 11 or 20.
struct CurlAnswer {
  long status = 0;
  long version = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// curl calls this once per header line, the status line and the closing blank line included; those
// have no colon and are skipped. "Content-Type: text/html\r\n" is stored as "content-type" with
// "text/html". A repeated name keeps its last value, so count() on the map tells presence, not
// repetition.
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Names may be in mixed case over HTTP/1.1 but are lower case over HTTP/2, so one spelling
    // serves both. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For an empty value only "\r\n" is left here; the search gives npos, npos + 1 wraps to 0, and
    // the whole string is erased.
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// Makes one GET on a handle of its own, so no connection is reused and each call negotiates its
// protocol afresh. A failed transfer is not reported separately: it shows as status 0 and version
// 0.
CurlAnswer Get(const std::string& url, const std::string& caFile, long httpVersion) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // With CURL_HTTP_VERSION_2TLS curl may still fall back to HTTP/1.1, so callers must check
  // answer.version to know that HTTP/2 was really used.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  // Keeps curl from folding dot segments, so the server gets the path as the test wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  if (curl_easy_perform(curl) == CURLE_OK) {
    // CURLINFO values of this kind are written through a long pointer, which is why both fields
    // are long.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
  }
  curl_easy_cleanup(curl);
  return answer;
}

TEST(IntegratedServerTls, ServesHttp2AndHttp11ThroughTheSameRouter) {
  const auto& certs = support::Certificates();
  // The server runs once without a CA setting and once with one. The client always uses
  // certs.caFile and presents no certificate of its own, so setting a CA must not make the server
  // demand one.
  for (std::string ca : {std::string(), certs.caFile}) {
    SCOPED_TRACE(ca.empty() ? "SSL" : "SSL_with_CA");
    TestServerOptions options;
    options.config = {{"nodeSSLCert", certs.serverCertFile},
                      {"nodeSSLKey", certs.serverKeyFile},
                      {"nodeSSLCa", ca}};
    TestServer server(std::move(options));
    common::Status started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/nothing";

    CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
    EXPECT_EQ(h2.status, 404);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.body, "404 NotFound");
    CurlAnswer h1 = Get(url, certs.caFile, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.status, 404);
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.body, "404 NotFound");

    // Both requests use the same path, so the protocol inside the quotes is what tells the two log
    // entries apart. The space after 404 makes it match as a whole field.
    std::string access = server.ReadLog("http.log");
    EXPECT_NE(access.find("\"GET /nothing HTTP/2.0\" 404 "), std::string::npos) << access;
    EXPECT_NE(access.find("\"GET /nothing HTTP/1.1\" 404 "), std::string::npos) << access;
  }
}

// Reads HTTP/2 frames from a TLS stream until the server ends the
// connection (or 20 s pass); returns the types of the frames received and
// the error code of the first GOAWAY (-1 when none came).
struct Http2Ending {
  std::vector<int> frameTypes;
  // -1 cannot be mistaken for a received code, since 0 is itself a valid one (NO_ERROR).
  long goAwayCode = -1;
  bool closedByServer = false;
};

// If connecting, the handshake or the first write fails, the result keeps its defaults: no frames,
// -1 and not closed by the server. Frames are parsed only after reading has ended, because one
// read may hold several frames or just part of one.
Http2Ending WatchHttp2(unsigned short port, const std::string& caFile) {
  namespace beast = boost::beast;
  Http2Ending ending;
  boost::asio::io_context io;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.load_verify_file(caFile);
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  // ALPN wire format: each name is preceded by its length, here 2 for "h2". As h2 is the only
  // name, HTTP/1.1 is not offered. The list must be in the context before the stream is made,
  // because the stream copies it from there.
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(tls.native_handle(), kH2, sizeof kH2);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  auto& tcp = beast::get_lowest_layer(stream);
  tcp.expires_after(std::chrono::seconds(20));
  beast::error_code ec;
  tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return ending;
  stream.handshake(boost::asio::ssl::stream_base::client, ec);
  if (ec) return ending;
  // The connection preface and an empty SETTINGS frame, then nothing.
  std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // A bare 9-byte frame header: length 0, type 4 (SETTINGS), no flags, stream 0. The explicit size
  // is needed because the bytes start with NUL, and without it the string would be empty.
  hello += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  boost::asio::write(stream, boost::asio::buffer(hello), ec);
  if (ec) return ending;
  std::string in;
  for (;;) {
    char buffer[4096];
    tcp.expires_after(std::chrono::seconds(20));
    std::size_t n = stream.read_some(boost::asio::buffer(buffer), ec);
    in.append(buffer, n);
    if (ec) {
      // Any read error other than a timeout counts as the server's ending, whether or not TLS was
      // shut down in an orderly way.
      ending.closedByServer = ec != beast::error::timeout;
      break;
    }
  }
  // Frames: 3-byte length, type, flags, 4-byte stream id, payload.
  for (std::size_t at = 0; at + 9 <= in.size();) {
    // Without the cast a byte such as 0xff could be negative and spoil the shifted sums below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
    std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    int type = byte(at + 3);
    ending.frameTypes.push_back(type);
    // Type 7 is GOAWAY. Its payload starts at at + 9 with a 4-byte last stream id, so the error
    // code lies at at + 13 to at + 16, and 8 payload bytes must be present. The test for a
    // negative code keeps the first GOAWAY if several come.
    if (type == 7 && ending.goAwayCode < 0 && at + 9 + 8 <= in.size())
      ending.goAwayCode = static_cast<long>((byte(at + 13) << 24) | (byte(at + 14) << 16) |
                                            (byte(at + 15) << 8) | byte(at + 16));
    // Length counts the payload only. A GOAWAY with the minimum length of 8 therefore moves on by
    // 17 bytes.
    at += 9 + length;
  }
  return ending;
}

// A TLS handshake that never comes and an HTTP/2 connection that stays
// idle are both ended (limits shortened); the idle one is told GOAWAY.
TEST(IntegratedServerTls, StalledHandshakesAndIdleHttp2ConnectionsAreEnded) {
  const auto& certs = support::Certificates();
  TestServerOptions options;
  options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
  // All three limits are cut to 300 ms so that the server ends the stalled connections soon enough
  // for a test to watch.
  options.timeouts.tlsHandshake = std::chrono::milliseconds(300);
  options.timeouts.http2Idle = std::chrono::milliseconds(300);
  options.timeouts.requestHead = std::chrono::milliseconds(300);
  TestServer server(std::move(options));
  common::Status started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  // No ClientHello at all, and half of one.
  for (std::string bytes : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6)}) {
    RawOutcome outcome = SendAndWatch(server.Port(), bytes);
    ASSERT_TRUE(outcome.connected);
    EXPECT_TRUE(outcome.closedByServer) << bytes.size();
    // The server must close without sending a single byte in either case, not even an alert.
    EXPECT_EQ(outcome.received, "");
  }

  Http2Ending idle = WatchHttp2(server.Port(), certs.caFile);
  EXPECT_TRUE(idle.closedByServer);
  // front() on an empty vector is undefined, so the test has to stop here when no frame came.
  ASSERT_FALSE(idle.frameTypes.empty());
  EXPECT_EQ(idle.frameTypes.front(), 4);  // the server's SETTINGS
  EXPECT_EQ(idle.goAwayCode, 0);          // GOAWAY, NO_ERROR

  // Serving goes on, over HTTP/2 as before.
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/nothing";
  CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(h2.status, 404);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
}

// One request model for both protocols: the path is percent-decoded before
// routing, answers carry "Date" and the default "Content-Type", and the
// unexpected-route log names the decoded path, over HTTP/2 as over HTTP/1.1.
TEST(IntegratedServerTls, Http2AndHttp11ShareOneRequestModel) {
  const auto& certs = support::Certificates();
  TestServerOptions options;
  options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
  // A route whose answer names the path the router saw, with no headers of
  // its own.
  auto routes = std::make_shared<RecordingFeature>("routes");
  // The route is registered in decoded form, with a real space. It can match "/a%20b/%63" only if
  // the path is decoded before routing.
  routes->setUpRoutes = [](integratedServer::Router& router) {
    router.Handle(
        "GET", "/a b/c",
        [](common::http::Request& request) -> boost::asio::awaitable<common::http::Response> {
          common::http::Response response;
          response.status = 200;
          response.body = "routed " + request.path + " ? " + request.query;
          co_return response;
        });
  };
  options.features.smartViewer = routes;
  TestServer server(std::move(options));
  common::Status started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  const std::string base = "https://127.0.0.1:" + std::to_string(server.Port());
  struct Case {
    std::string target;
    long status;
    std::string logged;  // the unexpected-route line, empty when routed
  };
  // "%zz" is not a pair of hex digits, so that target must be refused with 400 instead of reaching
  // the router as a 404.
  const Case cases[] = {
      {"/no%20such/path?q=%41", 404,
       "Unexpected route access. method: [GET] url: [/no such/path] body: [(cannot be "
       "analyzed)]"},
      {"/a%20b/%63?x=%41", 200, ""},  // the route, through its decoded path
      {"/bad%zzescape", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    CurlAnswer h2 = Get(base + c.target, certs.caFile, CURL_HTTP_VERSION_2TLS);
    CurlAnswer h1 = Get(base + c.target, certs.caFile, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h2.status, c.status);
    // Only the HTTP/2 status is compared with the table; this line ties the HTTP/1.1 status to it.
    EXPECT_EQ(h2.status, h1.status);
    if (c.status == 200) {
      // In the path "%20" becomes a space and "%63" becomes "c", while the query keeps "%41" as
      // sent: only the path is decoded.
      EXPECT_EQ(h2.body, "routed /a b/c ? x=%41");
    }
    EXPECT_EQ(h2.body, h1.body);
    for (const CurlAnswer* a : {&h2, &h1}) {
      EXPECT_EQ(a->headers.count("date"), 1u) << a->version;
      // The default type is required only of answers that have a body.
      if (!a->body.empty()) {
        EXPECT_EQ(a->headers.count("content-type"), 1u) << a->version;
      }
    }
    // operator[] yields an empty string for a missing header, so two answers without the header
    // also compare equal.
    EXPECT_EQ(h2.headers["content-type"], h1.headers["content-type"]);
    if (!c.logged.empty()) {
      std::string info = server.ReadLog("rserver.log");
      // The line must be there twice, once for each protocol. The second search starts one
      // character after the first hit so that it cannot find the same entry again.
      std::size_t first = info.find(c.logged);
      ASSERT_NE(first, std::string::npos) << info;
      EXPECT_NE(info.find(c.logged, first + 1), std::string::npos) << "once per protocol";
    }
  }
}

// What a browser does: TCP, TLS with the server certificate checked
// against the CA and the address, then the WebSocket upgrade. Each step is
// bounded by the stream's timeout.
class TlsWebSocket {
 public:
  explicit TlsWebSocket(const std::string& caFile)
      : tls_(boost::asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.load_verify_file(caFile);
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
  }

  // Empty when the upgrade succeeded, else what failed.
  std::string Open(unsigned short port, const std::string& path, const std::string& offer) {
    namespace beast = boost::beast;
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(std::chrono::seconds(20));
    tcp.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                ec);
    if (ec) return "connect: " + ec.message();
    ws_.next_layer().set_verify_callback(boost::asio::ssl::host_name_verification("127.0.0.1"));
    tcp.expires_after(std::chrono::seconds(20));
    ws_.next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return "tls: " + ec.message();
    // The WebSocket layer has a timeout of its own, set next, so the TCP stream's timer is
    // switched off first; Beast does not want both active at once.
    tcp.expires_never();
    ws_.set_option(beast::websocket::stream_base::timeout{
        std::chrono::seconds(20), beast::websocket::stream_base::none(), false});
    ws_.set_option(
        beast::websocket::stream_base::decorator([offer](beast::websocket::request_type& request) {
          request.set(beast::http::field::sec_websocket_protocol, offer);
        }));
    ws_.handshake(answer_, "127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) return "upgrade: " + ec.message();
    return {};
  }

  // Reads the subprotocol from the server's upgrade answer, so it is meaningful only after Open
  // has succeeded. It is empty when the server chose none.
  std::string Protocol() const {
    return std::string(answer_[boost::beast::http::field::sec_websocket_protocol]);
  }
  // Empty on success.
  std::string Send(const std::string& text) {
    boost::beast::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return ec ? ec.message() : std::string();
  }
  // The next message, or "error: ..." (the stream's 20-second idle
  // timeout bounds the wait).
  std::string Receive() {
    boost::beast::error_code ec;
    boost::beast::flat_buffer buffer;
    // Reads until a whole message is complete, joining its fragments, so one call always stands
    // for one message.
    ws_.read(buffer, ec);
    if (ec) return "error: " + ec.message();
    return boost::beast::buffers_to_string(buffer.data());
  }
  void Close() {
    boost::beast::error_code ec;
    // The error is dropped on purpose: the server may already have closed, and the tests judge the
    // ending by the feature's "disconnect" event.
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
  // Order matters: ws_ is built from io_ and tls_, so they must be declared before it, and they
  // are destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_;
  boost::beast::websocket::response_type answer_;
};

TEST(IntegratedServerTls, BrowserWebSocketAndHttp2ApiOverTls) {
  const auto& certs = support::Certificates();
  auto webMeeting = std::make_shared<RecordingFeature>("wm");
  auto gpt = std::make_shared<RecordingFeature>("gpt");
  auto viewer = std::make_shared<RecordingFeature>("sv");
  webMeeting->setUpRoutes = [](integratedServer::Router& router) {
    router.Handle("GET", "/api",
                  [](common::http::Request&) -> boost::asio::awaitable<common::http::Response> {
                    co_return common::http::TextResponse(200, "api");
                  });
  };
  TestServerOptions options;
  options.features = {webMeeting, gpt, viewer};
  options.config = {{"nodeSSLCert", certs.serverCertFile},
                    {"nodeSSLKey", certs.serverKeyFile},
                    {"nodeSSLCa", certs.caFile}};
  TestServer server(std::move(options));
  common::Status started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  {
    TlsWebSocket ws(certs.caFile);
    ASSERT_EQ(ws.Open(server.Port(), "/signaling", "echo-protocol"), "");
    EXPECT_EQ(ws.Protocol(), "echo-protocol");
    // The client's handshake can return before the feature has been told of the connection, so the
    // event is waited for, not read at once.
    ASSERT_TRUE(WaitFor([&] { return webMeeting->Count("connect") == 1; }));
    ASSERT_EQ(ws.Send("hello over tls"), "");
    EXPECT_EQ(ws.Receive(), "echo:hello over tls");
    EXPECT_EQ(webMeeting->LastMessage(), "hello over tls");
    // 14 is the length of "hello over tls".
    EXPECT_EQ(webMeeting->Count("message 14"), 1);

    integratedServer::SessionPtr session = webMeeting->Session(0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->Write(std::string("pushed by the feature")),
              integratedServer::WriteResult::kQueued);
    // Gives up the test's own reference before the connection is closed, so the test does not hold
    // the session during the disconnect.
    session.reset();
    EXPECT_EQ(ws.Receive(), "pushed by the feature");
    ws.Close();
    EXPECT_TRUE(WaitFor([&] { return webMeeting->Count("disconnect") == 1; }));
  }
  // Counts cannot be negative, so a sum of 0 proves that neither of the other two features saw the
  // connection to "/signaling".
  EXPECT_EQ(viewer->Count("connect") + gpt->Count("connect"), 0);

  // A client that offers only HTTP/2 by ALPN reaches a feature's route.
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/api";
  CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.body, "api");
}

// Messages written from other threads go out on TLS at once or, when the
// socket is full, through the session's strand; either way each arrives
// whole and in its writer's order, even while the peer is slow to read.
TEST(IntegratedServerTls, WritesFromOtherThreadsArriveWholeAndInOrder) {
  const auto& certs = support::Certificates();
  auto viewer = std::make_shared<RecordingFeature>("sv");
  TestServerOptions options;
  options.features = {std::make_shared<RecordingFeature>("wm"),
                      std::make_shared<RecordingFeature>("gpt"), viewer};
  options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
  TestServer server(std::move(options));
  common::Status started = server.Start();
  ASSERT_TRUE(started.ok()) << started.error().text;

  TlsWebSocket ws(certs.caFile);
  ASSERT_EQ(ws.Open(server.Port(), "/svwr", "other"), "");
  ASSERT_TRUE(WaitFor([&] { return viewer->Count("connect") == 1; }));
  integratedServer::SessionPtr session = viewer->Session(0);
  ASSERT_NE(session, nullptr);

  // Two writers, 100 messages of 24 KiB each: far more than the socket
  // buffers hold, fewer than the queue's bound.
  auto message = [](int writer, int i) {
    std::string text = std::to_string(writer) + ":" + std::to_string(i) + ":";
    while (text.size() < 24 * 1024)
      text += static_cast<char>('a' + (writer * 7 + i + text.size()) % 26);
    return text;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i)
        EXPECT_EQ(session->Write(message(w, i)), integratedServer::WriteResult::kQueued);
    });
  // Nothing is read until both writers are done, so Write must queue and return without waiting
  // for the client; otherwise this join would hang.
  for (auto& t : writers) t.join();
  // Only after the join, because the writer threads use this same pointer by reference.
  session.reset();

  // The next index due from each writer. The two writers may interleave freely, but within one
  // writer a skipped, repeated or swapped message fails the comparison.
  int next[2] = {0, 0};
  for (int n = 0; n < 200; ++n) {
    std::string got = ws.Receive();
    ASSERT_FALSE(got.starts_with("error")) << n << ": " << got;
    // The first character is the writer's digit. An empty or foreign message gives a value other
    // than 0 or 1 and is stopped by the next line before it can index next.
    int w = got[0] - '0';
    ASSERT_TRUE(w == 0 || w == 1) << got.substr(0, 16);
    ASSERT_EQ(got, message(w, next[w])) << n;
    ++next[w];
  }
  EXPECT_EQ(next[0], 100);
  EXPECT_EQ(next[1], 100);
}

}  // namespace
}  // namespace testsupport
