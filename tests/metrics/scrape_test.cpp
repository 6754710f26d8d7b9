// "/metrics" of the real server over TLS, scraped with HTTP/2 and HTTP/1.1
// around real traffic (a web meeting session over wss, "/api" calls, a
// stalled handshake): the counters that traffic must move have moved, the
// text passes promtool, peers off the allow-list are refused and no scrape
// is access-logged.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "child_process.hpp"
#include "execution/outbound.hpp"
#include "slow_server.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"
#include "webhook_standin.hpp"
#include "webmeeting/feature.hpp"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;

struct Answer {
  long status = 0;
  long version = 0;
  std::string contentType;
  std::string body;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Reads from `fd` give up after 20 s instead of waiting for ever.
void BoundReads(int fd) {
  timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One request over TLS with libcurl: HTTP/2 or HTTP/1.1, from the local
// address `from` (a peer the allow-list may not know).
Answer Fetch(const std::string& url, long httpVersion, const std::string& from = "127.0.0.1",
             const std::string& target = "", const std::string& body = "") {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, support::Certificates().caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, httpVersion);
  curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + from).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (!target.empty()) {
    headers = curl_slist_append(headers, ("x-vcmeet-target: " + target).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &answer.version);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) answer.contentType = type;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// The samples of a scrape: "name{labels}" as written -> value.
using Samples = std::map<std::string, double>;

Samples Parse(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// What `promtool check metrics` says of `text`: its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  support::TempDir dir("tidewire-promtool");
  const std::string in = dir.Path() + "/metrics.txt", out = dir.Path() + "/out.txt";
  std::ofstream(in) << text;
  support::ChildProcess promtool("/bin/sh", {"-c", "exec promtool check metrics < " + in},
                                 {"PATH=/usr/bin:/bin"}, out, out);
  support::ChildProcess::Exit exit = promtool.Wait(60s);
  std::ifstream said(out);
  return {exit.status, std::string(std::istreambuf_iterator<char>(said), {})};
}

// A browser page of a web meeting over wss: TLS with the server's
// certificate checked, the upgrade offering "echo-protocol".
class WssPage {
 public:
  WssPage() : tls_(boost::asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.load_verify_file(support::Certificates().caFile);
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
  }

  // Empty when upgraded, else what failed.
  std::string Open(unsigned short port) {
    beast::error_code ec;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(20s);
    tcp.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) BoundReads(tcp.socket().native_handle());
    if (!ec) ws_.next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return "connect: " + ec.message();
    tcp.expires_never();
    ws_.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "echo-protocol");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/signaling", ec);
    return ec ? "upgrade: " + ec.message() : "";
  }
  void Send(const std::string& text) {
    beast::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::string Receive() {
    beast::error_code ec;
    beast::flat_buffer buffer;
    ws_.read(buffer, ec);
    return ec ? "error: " + ec.message() : beast::buffers_to_string(buffer.data());
  }
  void Close() {
    beast::error_code ec;
    ws_.close(beast::websocket::close_code::normal, ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
};

class Scrape : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& certs = support::Certificates();
    webmeeting::Options meeting;
    meeting.transport = outbound_.Cgi();
    meeting.webhookURL = hook_.Url();
    feature_ = std::make_shared<webmeeting::Feature>(std::move(meeting));
    testsupport::TestServerOptions options;
    options.features.webMeeting = feature_;
    options.context = outbound_.context;
    options.config = {{"nodeSSLCert", certs.serverCertFile}, {"nodeSSLKey", certs.serverKeyFile}};
    options.timeouts.tlsHandshake = 1s;
    server_ = std::make_unique<testsupport::TestServer>(std::move(options));
    auto started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.error().text;
  }

  std::string Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // A scrape that answered 200 in the text format and passes promtool.
  Samples Metrics(long httpVersion) {
    Answer a = Fetch(Url("/metrics"), httpVersion);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.version, httpVersion == CURL_HTTP_VERSION_2TLS ? CURL_HTTP_VERSION_2_0
                                                               : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(a.contentType, "text/plain; version=0.0.4; charset=utf-8");
    auto [status, said] = Promtool(a.body);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << a.body;
    return Parse(a.body);
  }

  support::WebhookStandIn hook_;
  execution::Outbound outbound_ = execution::MakeOutbound();
  std::shared_ptr<webmeeting::Feature> feature_;
  std::unique_ptr<testsupport::TestServer> server_;
};

// The change of each sample from `before` to `after` (a sample missing
// before counts from 0).
double Moved(const Samples& before, const Samples& after, const std::string& sample) {
  auto a = after.find(sample);
  auto b = before.find(sample);
  EXPECT_NE(a, after.end()) << sample;
  return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

TEST_F(Scrape, TrafficMovesItsCountersAndEveryScrapeIsValidText) {
  const Samples start = Metrics(CURL_HTTP_VERSION_2TLS);
  EXPECT_EQ(start.at("tidewire_build_info{version=\"1.0.1.0\",platform=\"linux\"}"), 1);

  // A web meeting page: "connect" (the webhook allows it), then an action
  // the feature does not know.
  WssPage page;
  ASSERT_EQ(page.Open(server_->Port()), "");
  page.Send(R"({"action":"connect","connect_id":"m","user_id":"u","role":"chair",)"
            R"("metadata":"{\"session\":\"s\",\"token\":\"t\"}"})");
  std::string first = page.Receive(), second = page.Receive();
  EXPECT_NE((first + second).find(R"("type":"connect")"), std::string::npos) << first << second;
  page.Send(R"({"action":"probe"})");
  EXPECT_EQ(page.Receive(), R"({"reason":"UNKNOWN_ACTION","result":"ng","type":"probe"})");
  // "/api" from the product (pushes to the page) and from a peer off the
  // allow-list; "/metrics" from that peer too.
  Answer push = Fetch(Url("/api"), CURL_HTTP_VERSION_1_1, "127.0.0.1", "PushMeeting",
                      R"({"connect_id":"m","data":{"n":1}})");
  EXPECT_EQ(push.status, 200);
  EXPECT_EQ(page.Receive(), R"({"type":"receive_push","data":{"n":1}})");
  for (const std::string path : {"/api", "/metrics"}) {
    const bool api = path == "/api";  // POST, else GET
    Answer refused = Fetch(Url(path), CURL_HTTP_VERSION_2TLS, "127.0.0.2", api ? "PushMeeting" : "",
                           api ? "{}" : "");
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "403 Forbidden") << path;
  }
  // A client that never starts its TLS handshake: closed at the limit.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    BoundReads(fd);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the server hangs up
    ::close(fd);
  }

  const Samples during = Metrics(CURL_HTTP_VERSION_1_1);
  struct Change {
    std::string sample;
    double by;
  } changes[] = {
      {"tidewire_websocket_sessions_accepted_total{feature=\"webmeeting\",transport=\"wss\"}", 1},
      {"tidewire_websocket_sessions_open{feature=\"webmeeting\",transport=\"wss\"}", 1},
      {"tidewire_websocket_messages_received_total{feature=\"webmeeting\"}", 2},
      // connect's answer and join notice, probe's answer, the push
      {"tidewire_websocket_messages_sent_total{feature=\"webmeeting\"}", 4},
      {"tidewire_websocket_messages_dropped_total{feature=\"webmeeting\"}", 0},
      {"tidewire_outbound_call_duration_seconds_count{kind=\"webhook\"}", 1},
      {"tidewire_outbound_calls_in_flight{kind=\"webhook\"}", 0},
      {"tidewire_outbound_call_errors_total{kind=\"webhook\",cause=\"connect\"}", 0},
      {"tidewire_http_requests_total{route=\"/api\",code=\"200\"}", 1},
      {"tidewire_http_requests_total{route=\"/api\",code=\"403\"}", 1},
      {"tidewire_http_requests_total{route=\"/metrics\",code=\"403\"}", 1},
      {"tidewire_http_requests_total{route=\"/metrics\",code=\"200\"}", 1},  // the first scrape
      // the page, "/api", this scrape (HTTP/2 for the refused ones)
      {"tidewire_connections_accepted_total{transport=\"https1\"}", 3},
      {"tidewire_connections_accepted_total{transport=\"h2\"}", 2},
      {"tidewire_tls_handshakes_failed_total", 1},
      {"tidewire_timeouts_total{limit=\"tls_handshake\"}", 1},
      {"tidewire_timeouts_total{limit=\"request_head\"}", 0},
  };
  for (const Change& c : changes) EXPECT_EQ(Moved(start, during, c.sample), c.by) << c.sample;
  EXPECT_EQ(during.at("tidewire_webmeeting_meetings"), 1);
  EXPECT_EQ(during.at("tidewire_webmeeting_users"), 1);

  // The page leaves: its close is answered with 1000, the meeting ends.
  page.Close();
  Samples after;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    after = Metrics(CURL_HTTP_VERSION_2TLS);
    return after.at("tidewire_webmeeting_users") == 0;
  }));
  EXPECT_EQ(after.at("tidewire_webmeeting_meetings"), 0);
  EXPECT_EQ(Moved(start, after,
                  "tidewire_websocket_sessions_open{feature=\"webmeeting\",transport=\"wss\"}"),
            0);
  EXPECT_EQ(Moved(during, after, "tidewire_websocket_close_frames_sent_total{code=\"1000\"}"), 1);

  // Scrapes are never access-logged; the API calls are.
  std::string access = server_->ReadLog("http.log");
  EXPECT_EQ(access.find("/metrics"), std::string::npos) << access;
  EXPECT_NE(access.find("/api"), std::string::npos) << access;
}

}  // namespace
