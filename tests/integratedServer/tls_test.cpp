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

#include "config/config.hpp"
#include "recording_feature.hpp"
#include "slow_server.hpp"
#include "test_server.hpp"

namespace testsupport {
namespace {

std::string RserverURLOf(const std::string& file) {
  return config::Config::Parse(file, "=")["rserverURL"];
}

TEST(IntegratedServerTls, BrokenSettingsEndRunBeforeAnyPortIsTried) {
  const auto& certs = support::Certificates();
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
    EXPECT_EQ(RserverURLOf(server.ReadFile(server.configPath())), "https://rt.example.com:3001");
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

CurlAnswer Get(const std::string& url, const std::string& caFile, long httpVersion) {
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

TEST(IntegratedServerTls, ServesHttp2AndHttp11ThroughTheSameRouter) {
  const auto& certs = support::Certificates();
  for (std::string ca : {std::string(), certs.caFile}) {
    SCOPED_TRACE(ca.empty() ? "SSL" : "SSL_with_CA");
    TestServerOptions options;
    options.config = {{"nodeSSLCert", certs.serverCertFile},
                      {"nodeSSLKey", certs.serverKeyFile},
                      {"nodeSSLCa", ca}};
    TestServer server(std::move(options));
    common::Status started = server.Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/nothing";

    CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
    EXPECT_EQ(h2.status, 404);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.body, "404 NotFound");
    CurlAnswer h1 = Get(url, certs.caFile, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.status, 404);
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(h1.body, "404 NotFound");

    std::string access = server.ReadLog("http.log");
    EXPECT_NE(access.find("\"GET /nothing HTTP/2.0\" 404 "), std::string::npos) << access;
    EXPECT_NE(access.find("\"GET /nothing HTTP/1.1\" 404 "), std::string::npos) << access;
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
    ws_.read(buffer, ec);
    if (ec) return "error: " + ec.message();
    return boost::beast::buffers_to_string(buffer.data());
  }
  void Close() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }

 private:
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
    ASSERT_EQ(ws.Open(server.port(), "/signaling", "echo-protocol"), "");
    EXPECT_EQ(ws.Protocol(), "echo-protocol");
    ASSERT_TRUE(WaitFor([&] { return webMeeting->Count("connect") == 1; }));
    ASSERT_EQ(ws.Send("hello over tls"), "");
    EXPECT_EQ(ws.Receive(), "echo:hello over tls");
    EXPECT_EQ(webMeeting->lastMessage(), "hello over tls");
    EXPECT_EQ(webMeeting->Count("message 14"), 1);

    integratedServer::SessionPtr session = webMeeting->session(0);
    ASSERT_NE(session, nullptr);
    common::Status written = session->Write(std::string("pushed by the feature"));
    EXPECT_TRUE(written.ok()) << written.error().text;
    session.reset();
    EXPECT_EQ(ws.Receive(), "pushed by the feature");
    ws.Close();
    EXPECT_TRUE(WaitFor([&] { return webMeeting->Count("disconnect") == 1; }));
  }
  EXPECT_EQ(viewer->Count("connect") + gpt->Count("connect"), 0);

  // A client that offers only HTTP/2 by ALPN reaches a feature's route.
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api";
  CurlAnswer h2 = Get(url, certs.caFile, CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.body, "api");
}

}  // namespace
}  // namespace testsupport
