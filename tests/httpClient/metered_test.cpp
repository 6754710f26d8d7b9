// Calls through Metered transports, made by the real clients against
// loopback stand-ins: each call is timed under its kind, and each failure
// counted under the cause an operator would name (timeout, connect, tls,
// status, ...), for the CGI client and the ChatGPT client alike.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>

#include "environment.hpp"
#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/http_client.hpp"
#include "loopback_server.hpp"
#include "metrics/metrics.hpp"
#include "silent_server.hpp"
#include "slow_server.hpp"
#include "test_io.hpp"

namespace httpClient {
namespace {

using namespace std::chrono_literals;

// The call metrics of one kind, now.
struct Counts {
  std::uint64_t calls = 0;
  std::int64_t inFlight = 0;
  std::map<std::string, std::uint64_t> failures;  // by cause

  static Counts Of(const std::string& kind) {
    Counts c;
    c.calls = metrics::Declare<metrics::Histogram>("tidewire_outbound_call_duration_seconds", "",
                                                   {"kind"}, {.bounds = metrics::CallSeconds()})
                  .With({kind})
                  .Read()
                  .cumulative.back();
    c.inFlight = metrics::Declare<metrics::Gauge>("tidewire_outbound_calls_in_flight", "", {"kind"})
                     .With({kind})
                     .Value();
    auto& failures = metrics::Declare<metrics::Counter>("tidewire_outbound_call_errors_total", "",
                                                        {"kind", "cause"});
    for (std::string_view cause : kFailureCauses)
      c.failures[std::string(cause)] = failures.With({kind, cause}).Value();
    return c;
  }
};

// Reads a request head and hangs up without an answer.
boost::asio::awaitable<void> HangUp(support::LoopbackServer::Socket socket, int) {
  char buffer[4096];
  co_await socket.async_read_some(boost::asio::buffer(buffer),
                                  boost::asio::as_tuple(boost::asio::use_awaitable));
}

TEST(Metered, EachCallIsTimedAndEachFailureCountedUnderItsCause) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"})
    support::UnsetEnv(name);
  test::IoThreads io;
  // Time limits that a loaded machine's TLS handshake stays well inside;
  // the cases that wait for them ("no answer") take that long.
  auto cgi = MakeCgiClient(io.executor(), {.unattendedLimit = 2s});
  ASSERT_TRUE(cgi.ok()) << cgi.error().text;
  auto gpt =
      std::make_shared<GptClient>(io.executor(), GptOptions{.timeout = 2s, .maxAnswerBytes = 4});
  const auto& certs = support::Certificates();

  unsigned short closedPort;
  {
    support::SlowServer gone({});
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::function<std::string()> url;  // made while the case runs
    std::string cause;                 // empty: answered
    bool cgi = true, chatgpt = true;   // the clients it runs through
  };
  std::optional<support::SlowServer> slow;
  std::optional<support::SilentServer> silent;
  std::optional<support::LoopbackServer> hangUp;
  const Case cases[] = {
      {"answered", [&] { return slow.emplace(support::SlowServerOptions{.body = ""}).Url("/"); },
       ""},
      {"503",
       [&] { return slow.emplace(support::SlowServerOptions{.status = 503, .body = ""}).Url("/"); },
       "status"},
      {"closed port", [&] { return "http://127.0.0.1:" + std::to_string(closedPort) + "/"; },
       "connect"},
      {"untrusted certificate",
       [&] {
         return slow
             .emplace(support::SlowServerOptions{.certificateFile = certs.serverCertFile,
                                                 .keyFile = certs.serverKeyFile})
             .Url("/");
       },
       "tls"},
      {"hung up", [&] { return hangUp.emplace(HangUp).Url("/"); }, "io"},
      {"no answer", [&] { return silent.emplace().Url("/"); }, "timeout"},
      {"answer over the cap", [&] { return slow.emplace(support::SlowServerOptions{}).Url("/"); },
       "too_large", false, true},
  };
  for (const Case& c : cases) {
    for (bool throughGpt : {false, true}) {
      if (!(throughGpt ? c.chatgpt : c.cgi)) continue;
      const std::string kind = throughGpt ? "test_chatgpt" : "test_cgi";
      SCOPED_TRACE(std::string(c.name) + " through " + kind);
      Transport transport = Metered(throughGpt ? GptTransport(gpt) : CgiTransport(*cgi), kind);
      const Counts before = Counts::Of(kind);
      Request request;
      request.method = "POST";
      request.url = c.url();
      request.body = "{}";
      common::Result<Response> result = io.Run(transport(std::move(request)));
      const Counts after = Counts::Of(kind);
      EXPECT_EQ(result.ok(), c.cause.empty() || c.cause == "status")
          << (result.ok() ? "" : result.error().text);
      EXPECT_EQ(after.calls, before.calls + 1);
      EXPECT_EQ(after.inFlight, 0);
      for (const auto& [cause, count] : after.failures)
        EXPECT_EQ(count - before.failures.at(cause), cause == c.cause ? 1u : 0u)
            << cause << (result.ok() ? "" : ": " + result.error().text);
    }
  }
}

}  // namespace
}  // namespace httpClient
