// The GPT client: validation of its settings with the "error" log lines,
// the proxy and its credentials, the connection limit, the environment's
// proxy, the whole-request time limit and the answer's size cap.
#include "httpClient/gpt_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "config/config.hpp"
#include "environment.hpp"
#include "execution/settings.hpp"
#include "httpClient/http_client.hpp"
#include "httpClient/ntlm.hpp"
#include "logger/logger.hpp"
#include "loopback_server.hpp"
#include "proxy_server.hpp"
#include "slow_server.hpp"
#include "test_io.hpp"

namespace httpClient {
namespace {

namespace key = config::key;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps only the pointer to the name, which must outlive the object; the callers pass literals.
  // The old value is copied, because the text getenv points to may change with the next change of
  // the environment.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    support::SetEnv(name, value.c_str());
  }
  // A variable that was not set before is removed again. Leaving it empty would not be the same,
  // as a program can tell an empty variable from a missing one.
  ~ScopedEnv() {
    if (old_) {
      support::SetEnv(name_, old_->c_str());
    } else {
      support::UnsetEnv(name_);
    }
  }

 private:
  const char* name_;
  // Without a value if the variable was not set, which is different from set to an empty text.
  std::optional<std::string> old_;
};

// The client as start-up makes it: its options from the settings given to
// Configure (execution::GptOptionsFromConfig).
class GptClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl takes proxies from these variables, so one set on the machine would send the
    // loopback requests elsewhere. They stay unset for the rest of the process; a test that needs
    // one sets it with ScopedEnv.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"})
      support::UnsetEnv(name);
  }
  // Releases the client while io_, whose executor it was made with, still exists.
  void TearDown() override { client_.reset(); }
  void Configure(std::vector<std::pair<std::string_view, std::string>> values) {
    for (auto& [k, v] : values) settings_.Set(k, v);
  }
  common::Result<GptOptions> GptOptionsFromConfig() {
    return execution::GptOptionsFromConfig(settings_);
  }
  // Validates the settings and makes the client; fails as the validation
  // does, and then no client is made.
  common::Status SetUpHttpClientForGPT(boost::asio::any_io_executor executor) {
    auto options = GptOptionsFromConfig();
    // Returns before client_ is touched, so after a failed validation HasHttpClientForGPT is still
    // false.
    if (!options) return options.error();
    client_ = std::make_shared<GptClient>(std::move(executor), std::move(*options));
    return common::Ok();
  }
  bool HasHttpClientForGPT() const { return client_ != nullptr; }
  // Also callable before the set-up: with a null client the transport returns an error.
  boost::asio::awaitable<common::Result<Response>> SendToGPT(Request request) {
    return GptTransport(client_)(std::move(request));
  }

  config::Config settings_;
  test::IoThreads io_;
  std::shared_ptr<GptClient> client_;
};

// --- settings -----------------------------------------------------------

struct SettingsCase {
  std::vector<std::pair<std::string_view, std::string>> values;
  std::string logLine;  // "" when set-up succeeds
  // Shorter than the log line. For a value that cannot be parsed it is the detail alone; for a
  // number below the minimum or half a proxy pair it is the first sentence without its full stop.
  std::string error;
};

class GptSettingsTest : public GptClientTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  void SetUp() override {
    // The base class goes first, so that the environment is cleared before the log opens and the
    // test body reads settings.
    GptClientTest::SetUp();
    log_.emplace("tidewire-gpt-log-");
    ASSERT_TRUE(log_->Created());
  }
  void TearDown() override {
    log_.reset();
    GptClientTest::TearDown();
  }
  std::optional<test::ErrorLogInDir> log_;
};

TEST_P(GptSettingsTest, FailuresAreLoggedAndReturned) {
  const SettingsCase& c = GetParam();
  Configure(c.values);
  common::Status status = SetUpHttpClientForGPT(io_.executor());
  std::string log = log_->Read();
  if (c.logLine.empty()) {
    EXPECT_TRUE(status.ok()) << status.error().text;
    EXPECT_TRUE(HasHttpClientForGPT());
    // A successful set-up writes nothing to the "error" log.
    EXPECT_EQ(log, "");
    return;
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, c.error);
  EXPECT_FALSE(HasHttpClientForGPT());
  // One record: "[time stamp] " text CR LF.
  size_t close = log.find("] ");
  ASSERT_NE(close, std::string::npos) << log;
  // Equal up to the very end, so this also shows that a single record was written.
  EXPECT_EQ(log.substr(close + 2), c.logLine + "\r\n");
}

// The rows stand on both sides of the limits: 0 connections is accepted and -1 refused, while a
// time limit of 0 is already refused. The value of twenty nines is a well-formed number but too
// large for 64 bits, hence its different detail. Either half of the proxy pair alone is refused,
// and the last two refusals have their fault in the port and in the host name.
INSTANTIATE_TEST_SUITE_P(
    Table, GptSettingsTest,
    ::testing::Values(
        SettingsCase{{{key::kGptHTTPMaxConnection, "abc"}},
                     "gptHTTPMaxConnection in rserver.conf is invalid value. "
                     "gptHTTPMaxConnection:[abc] detail:[parsing \"abc\": invalid syntax]",
                     "parsing \"abc\": invalid syntax"},
        SettingsCase{{{key::kGptHTTPMaxConnection, "-1"}},
                     "gptHTTPMaxConnection in rserver.conf is invalid value. gptHTTPMaxConnection "
                     "must be set to a value of 0 or more. value:[-1]",
                     "gptHTTPMaxConnection in rserver.conf is invalid value"},
        SettingsCase{{{key::kGptHTTPTimeout, "1.5"}},
                     "gptHTTPTimeout in rserver.conf is invalid value. gptHTTPTimeout:[1.5] "
                     "detail:[parsing \"1.5\": invalid syntax]",
                     "parsing \"1.5\": invalid syntax"},
        SettingsCase{{{key::kGptHTTPTimeout, "0"}},
                     "gptHTTPTimeout in rserver.conf is invalid value. gptHTTPTimeout must be set "
                     "to a value greater than or equal to 1. value:[0]",
                     "gptHTTPTimeout in rserver.conf is invalid value"},
        SettingsCase{{{key::kGptHTTPTimeout, "99999999999999999999"}},
                     "gptHTTPTimeout in rserver.conf is invalid value. "
                     "gptHTTPTimeout:[99999999999999999999] "
                     "detail:[parsing \"99999999999999999999\": value out of range]",
                     "parsing \"99999999999999999999\": value out of range"},
        SettingsCase{{{key::kGptProxyServerName, "proxy.example"}},
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is not set. if you "
                     "wish to configure proxy settings in the ChatGPT Link, please set both. "
                     "gptProxyServerName:[proxy.example] gptProxyServerPort:[]",
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is not set"},
        SettingsCase{{{key::kGptProxyServerPort, "8080"}},
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is not set. if you "
                     "wish to configure proxy settings in the ChatGPT Link, please set both. "
                     "gptProxyServerName:[] gptProxyServerPort:[8080]",
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is not set"},
        SettingsCase{{{key::kGptProxyServerName, "proxy"}, {key::kGptProxyServerPort, "80a"}},
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is invalid url. "
                     "gptProxyServerName:[proxy] gptProxyServerPort:[80a] "
                     "detail:[parse \"//proxy:80a\": invalid port \":80a\" after host]",
                     "parse \"//proxy:80a\": invalid port \":80a\" after host"},
        SettingsCase{{{key::kGptProxyServerName, "pro%xy"}, {key::kGptProxyServerPort, "80"}},
                     "gptProxyServerName or gptProxyServerPort in rserver.conf is invalid url. "
                     "gptProxyServerName:[pro%xy] gptProxyServerPort:[80] "
                     "detail:[parse \"//pro%xy:80\": invalid character \"%\" in host name]",
                     "parse \"//pro%xy:80\": invalid character \"%\" in host name"},
        // Accepted: no limit, default time limit, proxy pair, credentials
        // without a proxy.
        SettingsCase{{{key::kGptHTTPMaxConnection, "0"}}, "", ""},
        SettingsCase{
            {{key::kGptProxyServerName, "127.0.0.1"}, {key::kGptProxyServerPort, "3128"}}, "", ""},
        SettingsCase{{{key::kGptProxyServerAuthUser, "u"}}, "", ""}));

TEST_F(GptClientTest, OptionsFollowTheSettings) {
  Configure({{key::kGptHTTPMaxConnection, "7"},
             {key::kGptHTTPTimeout, "5"},
             {key::kGptProxyServerName, "proxy.local"},
             {key::kGptProxyServerPort, "3128"},
             {key::kGptProxyServerAuthPassword, "pw"}});
  auto options = GptOptionsFromConfig();
  ASSERT_TRUE(options.ok()) << options.error().text;
  EXPECT_EQ(options->maxHostConnections, 7);
  EXPECT_EQ(options->timeout, std::chrono::seconds(5));
  // None of the settings above concerns the connect timeout; it keeps its 30 seconds beside the 5
  // seconds for the whole request.
  EXPECT_EQ(options->connectTimeout, std::chrono::seconds(30));
  // Name and port are joined into one URL with the http scheme, which concerns the way to the
  // proxy and not the endpoint.
  EXPECT_EQ(options->proxy, "http://proxy.local:3128");
  // A password without a user is still sent, as an empty user name before the colon.
  EXPECT_EQ(options->proxyAuthorization, "Basic " + ntlm::Base64Encode(std::string_view(":pw")));

  // With no settings left, the defaults show: no connection limit, 60 seconds for a request and no
  // proxy.
  settings_.Clear();
  auto defaults = GptOptionsFromConfig();
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->maxHostConnections, 0);
  EXPECT_EQ(defaults->timeout, std::chrono::seconds(60));
  EXPECT_FALSE(defaults->proxy.has_value());
}

// --- requests -----------------------------------------------------------

class GptTlsTest : public GptClientTest {
 protected:
  const support::TestCertificates& certs_ = support::Certificates();
  // The GPT client trusts the system's roots; SSL_CERT_FILE names them here.
  ScopedEnv roots_{"SSL_CERT_FILE", certs_.caFile};
};

TEST_F(GptTlsTest, ProxyCredentialsGoOnTheTunnelRequestOnly) {
  support::SlowServer endpoint(
      {.certificateFile = certs_.serverCertFile, .keyFile = certs_.serverKeyFile});
  // An endpoint without TLS beside the one with it, as a proxy handles the two differently: it
  // opens a tunnel for https and forwards plain http itself.
  support::SlowServer plainEndpoint({});
  support::ProxyServer proxy;
  Configure({{key::kGptProxyServerName, "127.0.0.1"},
             {key::kGptProxyServerPort, std::to_string(proxy.Port())},
             {key::kGptProxyServerAuthUser, "puser"},
             {key::kGptProxyServerAuthPassword, "ppass"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());

  Request request{.method = "POST", .url = endpoint.Url("/v1/chat/completions"), .body = "{}"};
  request.headers.Add("Authorization", "Bearer sk-test");
  request.headers.Add("Content-Type", "application/json");
  auto answer = io_.Run(SendToGPT(request));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"ok\":true}");
  EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");

  auto plain = io_.Run(SendToGPT({.method = "GET", .url = plainEndpoint.Url("/plain")}));
  ASSERT_TRUE(plain.ok()) << plain.error().text;

  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // A tunnel request names just host and port. The path and headers of the real request travel
  // encrypted inside the tunnel, where the proxy cannot read them.
  EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(endpoint.Port()));
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic cHVzZXI6cHBhc3M=");  // puser:ppass
  EXPECT_FALSE(seen[0].HasHeader("Authorization")) << "the endpoint's key never reaches the proxy";
  EXPECT_EQ(seen[1].method, "GET");
  // Without a tunnel the proxy gets the complete URL as target, because it has to make the request
  // itself.
  EXPECT_EQ(seen[1].target, plainEndpoint.Url("/plain"));
  // The credentials are tied to the opening of a tunnel, so a plain request goes to the proxy
  // without them.
  EXPECT_FALSE(seen[1].HasHeader("Proxy-Authorization"));

  auto received = endpoint.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "{}");
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(received[0].Header("Proxy-Authorization"), "");
}

TEST_F(GptTlsTest, PasswordWithoutUserSendsColonAndPassword) {
  support::SlowServer endpoint(
      {.certificateFile = certs_.serverCertFile, .keyFile = certs_.serverKeyFile});
  support::ProxyServer proxy;
  Configure({{key::kGptProxyServerName, "127.0.0.1"},
             {key::kGptProxyServerPort, std::to_string(proxy.Port())},
             {key::kGptProxyServerAuthPassword, "only-pw"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer = io_.Run(SendToGPT({.method = "GET", .url = endpoint.Url("/")}));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The user part is empty but the colon stays, so the proxy can still split the pair.
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"),
            "Basic " + ntlm::Base64Encode(std::string_view(":only-pw")));
}

TEST_F(GptTlsTest, ConnectionLimitHoldsThroughTheProxy) {
  // Each answer takes a second, so six requests started together would overlap if nothing held
  // them back. With two at a time they need three rounds, about three seconds.
  support::SlowServer endpoint({.delay = std::chrono::milliseconds(1000),
                                .certificateFile = certs_.serverCertFile,
                                .keyFile = certs_.serverKeyFile});
  support::ProxyServer proxy;
  Configure({{key::kGptProxyServerName, "127.0.0.1"},
             {key::kGptProxyServerPort, std::to_string(proxy.Port())},
             {key::kGptHTTPMaxConnection, "2"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  constexpr int kRequests = 6;
  std::vector<std::future<std::optional<common::Result<Response>>>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(io_.Spawn(SendToGPT({.method = "GET", .url = endpoint.Url("/")})));
  for (auto& f : futures) {
    auto r = test::IoThreads::Wait(f);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
  }
  // Requests above the limit wait for their turn and are not refused: all six are served.
  EXPECT_EQ(endpoint.RequestCount(), size_t{kRequests});
  // Counted at both ends, since the limit has to hold for the tunnels at the proxy as well as for
  // the connections that reach the endpoint.
  EXPECT_LE(proxy.MaxConcurrentTunnels(), 2);
  EXPECT_LE(endpoint.MaxConcurrentConnections(), 2);
}

TEST_F(GptTlsTest, WithoutALimitRequestsRunSideBySide) {
  support::SlowServer endpoint({.delay = std::chrono::milliseconds(1000),
                                .certificateFile = certs_.serverCertFile,
                                .keyFile = certs_.serverKeyFile});
  Configure({{key::kGptHTTPMaxConnection, "0"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  constexpr int kRequests = 6;
  std::vector<std::future<std::optional<common::Result<Response>>>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(io_.Spawn(SendToGPT({.method = "GET", .url = endpoint.Url("/")})));
  for (auto& f : futures) {
    auto r = test::IoThreads::Wait(f);
    ASSERT_TRUE(r.ok()) << r.error().text;
  }
  // The same load as in the test with a limit of two, so passing that number shows that the
  // setting made the difference there. It does not ask for all six at once, which would depend on
  // the machine's speed.
  EXPECT_GT(endpoint.MaxConcurrentConnections(), 2);
}

TEST_F(GptTlsTest, EnvironmentProxyIsUsedWhenNoneIsConfigured) {
  support::SlowServer endpoint(
      {.certificateFile = certs_.serverCertFile, .keyFile = certs_.serverKeyFile});
  support::ProxyServer proxy;
  // Set before the client is made, and no proxy is configured, so the environment is the only
  // source of one.
  ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.Port()));
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer = io_.Run(SendToGPT({.method = "GET", .url = endpoint.Url("/")}));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The variable's URL holds no user or password, and nothing is configured, so there is nothing
  // to send.
  EXPECT_FALSE(seen[0].HasHeader("Proxy-Authorization"));
}

TEST_F(GptTlsTest, ConfiguredProxyWinsOverTheEnvironment) {
  support::SlowServer endpoint(
      {.certificateFile = certs_.serverCertFile, .keyFile = certs_.serverKeyFile});
  support::ProxyServer configured;
  support::ProxyServer fromEnv;
  ScopedEnv env("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(fromEnv.Port()));
  // Exempts the endpoint's own address. If the exemption applied to the configured proxy, the
  // request would go directly and that proxy would count none.
  ScopedEnv noProxy("NO_PROXY", "127.0.0.1");
  Configure({{key::kGptProxyServerName, "127.0.0.1"},
             {key::kGptProxyServerPort, std::to_string(configured.Port())}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer = io_.Run(SendToGPT({.method = "GET", .url = endpoint.Url("/")}));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(configured.Requests().size(), 1u);
  EXPECT_EQ(fromEnv.Requests().size(), 0u);
}

TEST_F(GptClientTest, RequestOverTheTimeLimitFailsWhileItsBodyTrickles) {
  // The head comes at once; the body takes 3 s against a 1 s limit.
  support::SlowServer endpoint({.trickle = std::chrono::milliseconds(3000),
                                .trickleChunks = 30,
                                .body = std::string(3000, 'z')});
  Configure({{key::kGptHTTPTimeout, "1"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer = io_.Run(SendToGPT({.method = "POST", .url = endpoint.Url("/slow"), .body = "{}"}));
  // The part of the body that came in time is not returned as a short answer; the request fails as
  // a whole.
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, std::make_error_code(std::errc::timed_out)) << answer.error().text;
  EXPECT_NE(answer.error().text.find("time limit"), std::string::npos) << answer.error().text;
}

TEST_F(GptClientTest, SlowBodyWithinTheTimeLimitArrivesWhole) {
  // 15 pieces of 200 bytes over 1.5 s. The limit of 20 s leaves a wide margin, so a slow machine
  // does not fail the test.
  support::SlowServer endpoint({.trickle = std::chrono::milliseconds(1500),
                                .trickleChunks = 15,
                                .body = std::string(3000, 'z')});
  Configure({{key::kGptHTTPTimeout, "20"}});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer = io_.Run(SendToGPT({.method = "POST", .url = endpoint.Url("/slow"), .body = "{}"}));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->body, std::string(3000, 'z'));
}

TEST_F(GptClientTest, ManyRequestsInFlightAtOnceAllComplete) {
  // The delay keeps the requests open side by side, and 201 shows that the endpoint's status is
  // passed on rather than a fixed 200.
  support::SlowServer endpoint({.delay = std::chrono::milliseconds(200), .status = 201});
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  constexpr int kRequests = 100;
  std::vector<std::future<std::optional<common::Result<Response>>>> futures;
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(io_.Spawn(
        SendToGPT({.method = "POST", .url = endpoint.Url("/n"), .body = std::to_string(i)})));
  for (auto& f : futures) {
    auto r = test::IoThreads::Wait(f);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 201);
  }
  auto received = endpoint.Requests();
  ASSERT_EQ(received.size(), size_t{kRequests});
  // Each body is a different number, so 100 distinct bodies among 100 requests mean that none was
  // lost, sent twice or mixed up with another.
  std::set<std::string> bodies;
  for (const auto& r : received) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), size_t{kRequests});
  // The request goes out as built: none of libcurl's default headers.
  EXPECT_EQ(received[0].Header("Content-Type"), "");
  EXPECT_EQ(received[0].Header("Accept"), "");
  EXPECT_EQ(received[0].Header("Expect"), "");
}

TEST_F(GptClientTest, RefusedConnectionIsAnError) {
  unsigned short port;
  {
    // Lives only to the closing brace: it yields a port on which nothing listens afterwards.
    support::SlowServer gone({});
    port = gone.Port();
  }
  ASSERT_TRUE(SetUpHttpClientForGPT(io_.executor()).ok());
  auto answer =
      io_.Run(SendToGPT({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port)}));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().text.starts_with("Get \"http://127.0.0.1:")) << answer.error().text;
}

TEST_F(GptClientTest, WithoutSetUpSendingFails) {
  // No client was made, so the transport has none to send with and must report that as an error.
  auto answer = io_.Run(SendToGPT({.method = "GET", .url = "http://127.0.0.1:1/"}));
  EXPECT_FALSE(answer.ok());
}

// Answers every request with a chunked body of `size` bytes in 100-byte
// chunks: no length announced up front.
class ChunkedEndpoint {
 public:
  explicit ChunkedEndpoint(std::size_t size) : size_(size) {}
  std::string Url() const { return server_.Url("/chunked"); }

 private:
  boost::asio::awaitable<void> Serve(support::LoopbackServer::Socket socket) {
    constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string in;
    char buffer[4096];
    // Searches all that has been read so far, as the blank line that ends the headers may be split
    // over two reads. A body after it is not waited for.
    while (in.find("\r\n\r\n") == std::string::npos) {
      // The completion token gives the error as a value, so a client that hangs up ends this
      // coroutine quietly instead of with an exception.
      auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buffer), kNoThrow);
      if (ec) co_return;
      in.append(buffer, n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Cuts the body into pieces of 100 bytes, the last one holding the rest: 1000 bytes make 10
    // chunks, 1001 make 11 with a single byte in the last. Each piece is preceded by its length in
    // hexadecimal, so 100 is written as 64.
    for (std::size_t at = 0; at < size_; at += 100) {
      std::size_t n = std::min<std::size_t>(100, size_ - at);
      out += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'c'));
    }
    // The chunk of length zero marks the end of the body, without which the client would take the
    // answer as cut off.
    out += "0\r\n\r\n";
    // The result is ignored, since a client that gives up at its cap closes the connection while
    // this is still writing.
    co_await boost::asio::async_write(socket, boost::asio::buffer(out), kNoThrow);
  }
  std::size_t size_;
  // Declared after size_, so that the size is set before the server can call Serve. The handler
  // holds `this`, so the object must stay where it was made; the test builds it in place with
  // emplace.
  support::LoopbackServer server_{
      [this](support::LoopbackServer::Socket s, int) { return Serve(std::move(s)); }};
};

// A body past the cap fails the request, whether its length is announced
// (refused before it is read) or not (refused as it arrives); one of the
// cap's size arrives whole.
TEST_F(GptClientTest, AnswerLargerThanTheCapFails) {
  constexpr std::size_t kCap = 1000;
  for (bool announced : {true, false}) {
    // At the cap, one byte past it and far past it. The middle size shows that the bound itself is
    // still allowed.
    for (std::size_t size : {kCap, kCap + 1, 5 * kCap}) {
      SCOPED_TRACE((announced ? "Content-Length " : "chunked ") + std::to_string(size));
      // Only the server that the pass needs is started, and it lives to the end of the pass,
      // beyond the request.
      std::optional<support::SlowServer> withLength;
      std::optional<ChunkedEndpoint> chunked;
      std::string url;
      if (announced) {
        withLength.emplace(support::SlowServerOptions{.body = std::string(size, 'c')});
        url = withLength->Url("/large");
      } else {
        chunked.emplace(size);
        url = chunked->Url();
      }
      // Made directly with its options instead of through the settings, so that a small cap can be
      // used; the rest keeps the defaults of GptOptions.
      auto client = std::make_shared<GptClient>(io_.executor(), GptOptions{.maxAnswerBytes = kCap});
      auto answer = io_.Run(client->Send({.method = "POST", .url = url, .body = "{}"}));
      if (size <= kCap) {
        ASSERT_TRUE(answer.ok()) << answer.error().text;
        EXPECT_EQ(answer->body, std::string(size, 'c'));
        continue;
      }
      ASSERT_FALSE(answer.ok());
      // Both kinds of answer must give the same text, although one is refused by its announced
      // length and the other while it arrives.
      EXPECT_EQ(answer.error().text, "Post \"" + url + "\": answer larger than 1000 bytes");
      EXPECT_EQ(answer.error().code, std::make_error_code(std::errc::file_too_large));
    }
  }
  // 64 MiB, or 67108864 bytes, applies when no cap is given.
  EXPECT_EQ(GptOptions{}.maxAnswerBytes, 64u * 1024 * 1024);
}

}  // namespace
}  // namespace httpClient
