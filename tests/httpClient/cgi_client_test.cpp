// The CGI client through Do: credentials, the integrated authentication
// step against a loopback web server, connection reuse, TLS by mode, and
// the time limit of calls that no session waits for.
#include "httpClient/cgi_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <thread>

#include "config/config.hpp"
#include "config/tls_settings.hpp"
#include "execution/settings.hpp"
#include "httpClient/http_client.hpp"
#include "httpClient/ntlm.hpp"
#include "logger/logger.hpp"
#include "ntlm_server.hpp"
#include "silent_server.hpp"
#include "slow_server.hpp"
#include "test_io.hpp"

namespace httpClient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::NtlmMode;
using support::NtlmServer;
using support::NtlmServerOptions;

// Takes user and password already joined by a colon, since the pair is encoded as one string.
std::string Basic(const std::string& userPass) {
  return "Basic " + ntlm::Base64Encode(userPass);
}

// The client as start-up makes it: credentials and TLS from the settings
// given to Configure (execution::CgiOptionsFromConfig).
class CgiClientTest : public ::testing::Test {
 protected:
  // Releases the client while io_, whose executor it was made with, still exists.
  void TearDown() override { client_.reset(); }
  // Adds to what settings_ already holds and clears nothing. A test that goes through differing
  // sets of keys has to call settings_.Clear() in between, as the time limit test does.
  void Configure(std::vector<std::pair<std::string_view, std::string>> values) {
    for (auto& [k, v] : values) settings_.Set(k, v);
  }
  // Makes the client (replacing any), with `limits`' time limit; when the
  // TLS set-up fails there is none, and Do fails.
  void SetUpHttpClient(boost::asio::any_io_executor executor, CgiOptions limits = {}) {
    // Everything but the time limit comes from the settings; other members of `limits` are not
    // looked at.
    CgiOptions options =
        execution::CgiOptionsFromConfig(settings_, config::GetTLSConfig(settings_));
    // Without a `limits` argument this puts in the default of CgiOptions.
    options.unattendedLimit = limits.unattendedLimit;
    auto made = MakeCgiClient(std::move(executor), std::move(options));
    client_ = made ? *made : nullptr;
  }
  bool HasHttpClient() const { return client_ != nullptr; }
  // Also callable while client_ is null: the transport then answers with an error, which the test
  // of broken TLS settings relies on.
  Transport Cgi() const { return CgiTransport(client_); }
  // Not a coroutine itself: it hands on the transport's awaitable, which runs once Run or Spawn
  // starts it.
  boost::asio::awaitable<common::Result<Response>> Do(Request request) {
    return Cgi()(std::move(request));
  }
  // Makes a new client for each call, so no connection is carried over from an earlier one. Tests
  // of reuse or of parallel requests call SetUpHttpClient once and then Do.
  common::Result<Response> Send(Request request) {
    SetUpHttpClient(io_.executor());
    return io_.Run(Do(std::move(request)));
  }
  config::Config settings_;
  test::IoThreads io_;
  // Null until SetUpHttpClient has succeeded. Declared after io_, so that it is also destroyed
  // before it.
  std::shared_ptr<CgiClient> client_;
};

TEST_F(CgiClientTest, ServerWithoutAuthenticationGetsOneAnonymousExchange) {
  NtlmServer server({.mode = NtlmMode::kNone});
  Configure(
      {{config::key::kNodeNTLMUser, "CORP\\alice"}, {config::key::kNodeNTLMPassword, "s3cret"}});
  Request request{.method = "GET", .url = server.Url("/cgi?a=1")};
  request.headers.Add("Authorization", "Bearer caller-token");
  auto answer = Send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  auto exchanges = server.Exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  // With an NTLM user configured the caller's own header is dropped, even though the server never
  // asks and the configured credentials are therefore not sent either.
  EXPECT_EQ(exchanges[0].authorization, "");
  EXPECT_EQ(exchanges[0].target, "/cgi?a=1");
}

TEST_F(CgiClientTest, BasicOnlyServerGetsTheNtlmUsersCredentialsAndTheBasicUserIsIgnored) {
  NtlmServer server({.mode = NtlmMode::kBasic, .user = "alice", .domain = "CORP"});
  Configure({{config::key::kNodeNTLMUser, "CORP\\alice"},
             {config::key::kNodeNTLMPassword, "s3cret"},
             {config::key::kNodeBasicUser, "bob"},
             {config::key::kNodeBasicPassword, "other"}});
  auto answer = Send({.method = "POST", .url = server.Url(), .body = "a=1"});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  auto exchanges = server.Exchanges();
  // The first attempt goes out anonymously to learn what the server offers, and the second answers
  // its Basic challenge.
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].authorization, "");
  // Basic keeps the domain in front of the user name, while the integrated schemes split the two
  // and send them as separate fields.
  EXPECT_EQ(exchanges[1].authorization, Basic("CORP\\alice:s3cret"));
  EXPECT_EQ(exchanges[1].body, "a=1");
}

// One way for the server to ask and what the client must make of it: `scheme` is the word expected
// in front of its messages, `configuredUser` the setting as an administrator writes it.
struct IntegratedCase {
  NtlmMode mode;
  std::string scheme;
  std::string configuredUser;
  std::string domain;  // expected in the negotiate message
};

class IntegratedAuthTest : public CgiClientTest,
                           public ::testing::WithParamInterface<IntegratedCase> {};

TEST_P(IntegratedAuthTest, ThreeExchangesOnOneConnectionWithTheOfferedScheme) {
  const IntegratedCase& c = GetParam();
  NtlmServer server({.mode = c.mode, .user = "alice", .domain = c.domain, .password = "s3cret"});
  Configure(
      {{config::key::kNodeNTLMUser, c.configuredUser}, {config::key::kNodeNTLMPassword, "s3cret"}});
  // A body larger than one socket buffer must arrive whole at every step.
  std::string body(200 * 1024, 'x');
  // Marks every 1000th byte with a letter that moves on from a to z and starts again: byte 0 is a,
  // byte 1000 is b, byte 26000 is a again. A piece lost or out of place then breaks the
  // comparison, which a plain run of x could hide.
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + (i / 1000) % 26);
  Request request{.method = "POST", .url = server.Url("/scripts/hook.exe"), .body = body};
  request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  auto answer = Send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"status\":\"ok\"}");

  auto exchanges = server.Exchanges();
  // The anonymous request, the negotiate message and the authenticate message, in that order.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].authorization, "");
  EXPECT_TRUE(exchanges[1].authorization.starts_with(c.scheme + " ")) << exchanges[1].authorization;
  // The domain is the part of the configured user before the backslash; for the plain user "alice"
  // it is empty.
  EXPECT_EQ(exchanges[1].negotiateDomain, c.domain);
  EXPECT_EQ(exchanges[1].negotiateWorkstation, "");
  EXPECT_TRUE(exchanges[2].authorization.starts_with(c.scheme + " "));
  // An empty refusal means that the server accepted the proof; otherwise it holds the reason, as
  // the wrong password test shows.
  EXPECT_EQ(exchanges[2].refusal, "");
  EXPECT_EQ(exchanges[2].authenticateUser, "alice");
  EXPECT_EQ(exchanges[2].authenticateDomain, c.domain);
  for (const auto& e : exchanges) {
    EXPECT_EQ(e.connection, exchanges[0].connection) << "every step on one connection";
    EXPECT_EQ(e.body, body) << "the body is sent whole at every step";
  }
}

// The last row has a user without a domain, which must log on with an empty domain rather than
// fail.
INSTANTIATE_TEST_SUITE_P(
    Schemes, IntegratedAuthTest,
    ::testing::Values(IntegratedCase{NtlmMode::kNtlm, "NTLM", "CORP\\alice", "CORP"},
                      IntegratedCase{NtlmMode::kNegotiate, "Negotiate", "CORP\\alice", "CORP"},
                      IntegratedCase{NtlmMode::kNtlm, "NTLM", "alice", ""}));

// A user name outside ASCII: the proof is made with the name upper-cased as
// Windows does ("m\u00fcller" as "M\u00dcLLER"), which the stand-in computes
// on its own from the upper-case name it is given.
TEST_F(CgiClientTest, NonAsciiUserNameIsUpperCasedAsWindowsDoes) {
  struct Case {
    std::string user, upper, password;
  };
  // The third name holds the sharp s, which must stay as it is: upper-casing it to SS would
  // lengthen the name and give another proof. The second row has a password outside ASCII as well.
  for (const Case& c : {Case{"m\u00fcller", "M\u00dcLLER", "s3cret"},
                        Case{"\u0438\u0432\u0430\u043d", "\u0418\u0412\u0410\u041d", "p\u00e4ss"},
                        Case{"stra\u00dfe", "STRA\u00dfE", "s3cret"}}) {
    // A server for each pass, since it is told the user and the upper-case form when it is made.
    NtlmServer server({.mode = NtlmMode::kNtlm,
                       .user = c.user,
                       .domain = "CORP",
                       .password = c.password,
                       .upperUser = c.upper});
    Configure({{config::key::kNodeNTLMUser, "CORP\\" + c.user},
               {config::key::kNodeNTLMPassword, c.password}});
    auto answer = Send({.method = "GET", .url = server.Url()});
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->status, 200) << c.user;
    auto exchanges = server.Exchanges();
    ASSERT_EQ(exchanges.size(), 3u) << c.user;
    EXPECT_EQ(exchanges[2].refusal, "") << c.user;
    EXPECT_EQ(exchanges[2].authenticateUser, c.user);
  }
}

TEST_F(CgiClientTest, WrongPasswordReturnsThe401WithoutLooping) {
  NtlmServer server({.mode = NtlmMode::kNtlm, .user = "alice", .domain = "CORP"});
  Configure(
      {{config::key::kNodeNTLMUser, "CORP\\alice"}, {config::key::kNodeNTLMPassword, "wrong"}});
  auto answer = Send({.method = "GET", .url = server.Url()});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // A refused logon is still an answer: the result is ok and carries status 401, so callers have
  // to look at the status and not only at the error.
  EXPECT_EQ(answer->status, 401);
  auto exchanges = server.Exchanges();
  // Stops after the authenticate message. The 401 that answers it offers NTLM again, and following
  // that offer would begin a new round with the same password.
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[2].refusal, "wrong proof");
}

TEST_F(CgiClientTest, AuthenticateOnAnotherConnectionIsRefused) {
  // The server closes every connection after answering, so the client has
  // to send its authenticate message on a new connection.
  NtlmServer server(
      {.mode = NtlmMode::kNtlm, .user = "alice", .domain = "CORP", .closeAfterAnswer = true});
  Configure(
      {{config::key::kNodeNTLMUser, "CORP\\alice"}, {config::key::kNodeNTLMPassword, "s3cret"}});
  auto answer = Send({.method = "GET", .url = server.Url()});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 401);
  auto exchanges = server.Exchanges();
  ASSERT_EQ(exchanges.size(), 3u);
  // A challenge belongs to the connection it was sent on. The authenticate message arrives on
  // another one, so the server has no challenge to check it against, although the password is
  // right.
  EXPECT_NE(exchanges[2].connection, exchanges[1].connection);
  EXPECT_EQ(exchanges[2].refusal, "no challenge on this connection");
}

TEST_F(CgiClientTest, ConcurrentRequestsKeepTheirExchangesApart) {
  // No password is given here, so the test server's default applies; the requests succeed only if
  // it equals the configured one.
  NtlmServer server({.mode = NtlmMode::kNtlm, .user = "alice", .domain = "CORP"});
  Configure(
      {{config::key::kNodeNTLMUser, "CORP\\alice"}, {config::key::kNodeNTLMPassword, "s3cret"}});
  // One client for all requests, as the point is that their handshakes overlap inside it.
  SetUpHttpClient(io_.executor());
  constexpr int kRequests = 24;
  std::vector<std::future<std::optional<common::Result<Response>>>> futures;
  // Spawn starts a request without waiting for it; the answers are collected in the next loop.
  for (int i = 0; i < kRequests; ++i)
    futures.push_back(
        io_.Spawn(Do({.method = "POST", .url = server.Url(), .body = "n=" + std::to_string(i)})));
  for (auto& f : futures) {
    auto r = test::IoThreads::Wait(f);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status, 200);
  }
  auto exchanges = server.Exchanges();
  // 24 requests with three exchanges each make 72: every request goes through its own full
  // handshake.
  EXPECT_EQ(exchanges.size(), 3u * kRequests);
  // A challenge answered on the wrong connection, or with another request's proof, would show up
  // as a refusal.
  for (const auto& e : exchanges) EXPECT_EQ(e.refusal, "");
}

TEST_F(CgiClientTest, BasicUserGoesOutWithTheFirstAttemptAndReplacesTheCallersHeader) {
  support::SlowServer server({});
  Configure({{config::key::kNodeBasicUser, "bob"}, {config::key::kNodeBasicPassword, "pw"}});
  Request request{.method = "GET", .url = server.Url("/x")};
  request.headers.Add("Authorization", "Bearer caller-token");
  auto answer = Send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  auto received = server.Requests();
  // Unlike the NTLM user, the Basic user is sent without waiting for a challenge, so a single
  // request is enough.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Authorization"), Basic("bob:pw"));
}

TEST_F(CgiClientTest, WithoutCredentialsTheRequestGoesOutAsBuiltAndConnectionsAreReused) {
  support::SlowServer server({});
  Request request{.method = "GET", .url = server.Url("/x")};
  request.headers.Add("Authorization", "Bearer caller-token");
  request.headers.Add("X-Trace", "1");
  // Made once, outside the loop: Send would replace the client each time, and its open connection
  // with it.
  SetUpHttpClient(io_.executor());
  for (int i = 0; i < 3; ++i) {
    // Run waits for the answer, so the connection is idle again before the next request starts.
    auto answer = io_.Run(Do(request));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(answer->body, "{\"ok\":true}");
  }
  auto received = server.Requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[2].Header("Authorization"), "Bearer caller-token");
  EXPECT_EQ(received[2].Header("X-Trace"), "1");
  // This alone would also hold for three connections opened one after the other; the count of
  // connections on the next line shows the reuse.
  EXPECT_EQ(server.MaxConcurrentConnections(), 1);
  EXPECT_EQ(server.Connections(), 1) << "one connection served all three requests";
}

TEST_F(CgiClientTest, RefusedConnectionIsAnError) {
  unsigned short port;
  {
    // Started only to get a port that was free a moment ago. The server is gone at the closing
    // brace, so nothing listens there when the request is sent.
    support::SlowServer gone({});
    port = gone.Port();
  }
  auto answer = Send({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(answer.ok());
  // The error text begins with the method in the form "Post", not "POST", followed by the quoted
  // URL.
  EXPECT_TRUE(answer.error().text.starts_with("Post \"http://127.0.0.1:")) << answer.error().text;
}

// TLS by mode: the product's web server here requires a client certificate
// issued by the test CA.
class CgiTlsTest : public CgiClientTest {
 protected:
  const support::TestCertificates& certs_ = support::Certificates();
  // Reads certs_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  support::SlowServer server_{{.certificateFile = certs_.serverCertFile,
                               .keyFile = certs_.serverKeyFile,
                               .clientCaFile = certs_.caFile}};
};

TEST_F(CgiTlsTest, SslWithCaTrustsTheCaAndOffersTheServersOwnChain) {
  Configure({{config::key::kNodeSSLCert, certs_.clientCertFile},
             {config::key::kNodeSSLKey, certs_.clientKeyFile},
             {config::key::kNodeSSLCa, certs_.caFile}});
  auto answer = Send({.method = "GET", .url = server_.Url("/cgi")});
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  auto received = server_.Requests();
  ASSERT_EQ(received.size(), 1u);
  // The server reports the subject of the certificate it was shown, which proves that the
  // configured client certificate was offered.
  EXPECT_EQ(received[0].clientCertificateSubject, "tidewire-client");
}

TEST_F(CgiTlsTest, PeerIsVerifiedAgainstTheConfiguredRootsOnly) {
  // Another CA as the only root: the server's certificate is refused.
  Configure({{config::key::kNodeSSLCert, certs_.clientCertFile},
             {config::key::kNodeSSLKey, certs_.clientKeyFile},
             {config::key::kNodeSSLCa, certs_.otherCaFile}});
  auto answer = Send({.method = "GET", .url = server_.Url("/cgi")});
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().text.find("certificate verify failed"), std::string::npos)
      << answer.error().text;
  // The handshake fails before any HTTP is sent, so the server has no request to count.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CgiTlsTest, NonSslUsesTheSystemRootsNotTheCaFile) {
  // Certificate without key: mode "Non-SSL"; the CA file must not be used.
  Configure({{config::key::kNodeSSLCert, certs_.clientCertFile},
             {config::key::kNodeSSLCa, certs_.caFile}});
  auto answer = Send({.method = "GET", .url = server_.Url("/cgi")});
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().text.find("certificate verify failed"), std::string::npos)
      << answer.error().text;
}

TEST_F(CgiTlsTest, HostNameIsVerified) {
  Configure({{config::key::kNodeSSLCert, certs_.clientCertFile},
             {config::key::kNodeSSLKey, certs_.clientKeyFile},
             {config::key::kNodeSSLCa, certs_.caFile}});
  // The server's certificate names 127.0.0.1 and localhost.
  auto good = Send(
      {.method = "GET", .url = "https://localhost:" + std::to_string(server_.Port()) + "/cgi"});
  ASSERT_TRUE(good.ok()) << good.error().text;
  // A certificate that chains to the trusted CA (it is the CA) but names
  // neither: refused.
  support::SlowServer misnamed({.certificateFile = certs_.caFile, .keyFile = certs_.caKeyFile});
  auto bad = Send({.method = "GET", .url = misnamed.Url("/cgi")});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text.find("certificate verify failed"), std::string::npos)
      << bad.error().text;
  EXPECT_EQ(misnamed.RequestCount(), 0u);
}

TEST_F(CgiTlsTest, BrokenTlsSettingsLeaveTheClientAbsent) {
  // The key belongs to another certificate, so the pair cannot be used and no client is made.
  Configure({{config::key::kNodeSSLCert, certs_.clientCertFile},
             {config::key::kNodeSSLKey, certs_.otherKeyFile}});
  SetUpHttpClient(io_.executor());
  EXPECT_FALSE(HasHttpClient());
  // Sending without a client must come back as an error result, not crash on the null pointer.
  auto answer = io_.Run(Do({.method = "GET", .url = server_.Url("/cgi")}));
  EXPECT_FALSE(answer.ok());
}

// --- calls that no session waits for ---------------------------------------

// Polls until `condition` holds; false after `timeout`.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  // The steady clock is not moved when the system time is set, so the timeout keeps its length.
  auto until = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the time is looked at, so one that already holds returns at
  // once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// With the "error" log in a directory of its own.
class CgiLimitTest : public CgiClientTest {
 protected:
  void SetUp() override {
    CgiClientTest::SetUp();
    log_.emplace("tidewire-cgi-log-");
    ASSERT_TRUE(log_->Created());
  }
  // Closes the log before the base class drops the client, the reverse of the order in which the
  // two came into being.
  void TearDown() override {
    log_.reset();
    CgiClientTest::TearDown();
  }
  std::string ErrorLog() const { return log_->Read(); }
  // Optional so that SetUp and TearDown decide when the log opens and closes, not the fixture's
  // constructor and destructor.
  std::optional<test::ErrorLogInDir> log_;
};

// A call made where nothing can cancel it (the chat relay, a session's end):
// past the limit it is given up, its connection closed, and "error" says so
// (the query, which may name a token, left out). Every way Do sends.
TEST_F(CgiLimitTest, CallNoSessionWaitsForIsGivenUpAtTheLimitAndLogged) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, std::string>> config;
  };
  // The three ways a request leaves: unchanged, with a Basic header on the first attempt, and as
  // the anonymous first step of the integrated authentication.
  const Case cases[] = {
      {"as built", {}},
      {"Basic", {{config::key::kNodeBasicUser, "bob"}, {config::key::kNodeBasicPassword, "pw"}}},
      {"integrated",
       {{config::key::kNodeNTLMUser, "CORP\\alice"}, {config::key::kNodeNTLMPassword, "pw"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's credentials; otherwise the integrated row would still have the
    // Basic user configured.
    settings_.Clear();
    Configure(c.config);
    support::SilentServer silent;
    SetUpHttpClient(io_.executor(), {.unattendedLimit = 300ms});
    const std::string url = silent.Url("/scripts/vcor/vcgptlink.exe?TOKEN-Q=1");
    auto answer = io_.Run(Do({.method = "POST", .url = url, .body = "a=1"}));
    ASSERT_FALSE(answer.ok());
    // The error for the caller holds the whole URL with its query; the log line checked below ends
    // at the path.
    EXPECT_EQ(
        answer.error().text,
        "Post \"" + url + "\": time limit of 300 ms exceeded (no session waits for the answer)");
    // The code lets a caller recognise a timeout without reading the text.
    EXPECT_EQ(answer.error().code, std::make_error_code(std::errc::timed_out));
    // One request head: a call given up at the limit is not tried again.
    EXPECT_EQ(silent.RequestHeads(), 1u);
    // Polled, because the server notices the closed connection on its own side, possibly after Do
    // has returned.
    EXPECT_TRUE(Eventually([&] { return silent.ClosedByPeer() == 1; }))
        << "the connection is closed, not left waiting";
    EXPECT_NE(ErrorLog().find("call to the web server given up: no answer within 300 ms, and no "
                              "session waits for it. method: [POST] url: [" +
                              silent.Url("/scripts/vcor/vcgptlink.exe") + "]\r\n"),
              std::string::npos)
        << ErrorLog();
  }
  EXPECT_EQ(ErrorLog().find("TOKEN-Q"), std::string::npos);
}

// Runs Do as a WebSocket session's handler does: cancelled by the session's
// end, on a strand.
struct SessionCall {
  std::future<std::optional<common::Result<Response>>> result;
  // The running call holds a slot of this signal, and End posts a handler that uses `this`. The
  // object therefore has to live until `result` is ready.
  asio::cancellation_signal ended;
  asio::strand<asio::io_context::executor_type> strand;

  SessionCall(asio::io_context& io, Transport cgi, Request request)
      : strand(asio::make_strand(io)) {
    // The lambda captures nothing and takes its values as parameters. Parameters are kept in the
    // coroutine's frame, while captures would be gone with the lambda at the end of the
    // constructor, with the call still running.
    auto wrapped = [](Transport cgi,
                      Request r) -> asio::awaitable<std::optional<common::Result<Response>>> {
      // By default a co_await throws in a coroutine that has been cancelled. Switched off, the
      // transport's own error "request canceled" comes back as the result.
      co_await asio::this_coro::throw_if_cancelled(false);
      co_return co_await cgi(std::move(r));
    };
    result = asio::co_spawn(strand, wrapped(std::move(cgi), std::move(request)),
                            asio::bind_cancellation_slot(ended.slot(), asio::use_future));
  }
  void End() {
    // A cancellation signal may not be emitted while the coroutine runs on another thread. Posting
    // to the strand puts the emit between two steps of the call. Terminal is the kind that a
    // spawned coroutine reacts to by default.
    asio::post(strand, [this] { ended.emit(asio::cancellation_type::terminal); });
  }
};

// A call that a session waits for has no limit: it outlives the limit of
// unattended calls and ends when the session does.
TEST_F(CgiLimitTest, CallASessionWaitsForHasNoLimitAndEndsWithTheSession) {
  support::SilentServer silent;
  SetUpHttpClient(io_.executor(), {.unattendedLimit = 100ms});
  SessionCall call(io_.io(), Cgi(), {.method = "POST", .url = silent.Url("/hook"), .body = "{}"});
  // Waits until the request has arrived, so that the checks and the cancellation below meet a call
  // that is waiting for its answer and not one still connecting.
  ASSERT_TRUE(Eventually([&] { return silent.RequestHeads() == 1; }));
  std::this_thread::sleep_for(500ms);  // five times the limit
  // A wait of zero only asks for the state: timeout here means that the call is still running.
  EXPECT_EQ(call.result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(silent.ClosedByPeer(), 0);

  call.End();
  auto answer = test::IoThreads::Wait(call.result);
  ASSERT_FALSE(answer.ok());
  // The text tells the session's end apart from a call given up at the time limit.
  EXPECT_EQ(answer.error().text, "Post \"" + silent.Url("/hook") + "\": request canceled");
  EXPECT_TRUE(Eventually([&] { return silent.ClosedByPeer() == 1; }));
  // A call ended by its session is ordinary, so nothing goes to the "error" log.
  EXPECT_EQ(ErrorLog(), "");
}

}  // namespace
}  // namespace httpClient
