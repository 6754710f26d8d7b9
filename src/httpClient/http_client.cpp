/*
 * Wraps the CGI and ChatGPT clients as Transports, and sorts and counts how calls end. A Transport
 * made here keeps a shared pointer to its client and starts one coroutine per call, which fails at
 * once when the pointer is null. Metered goes around a finished Transport: it looks up its gauge,
 * histogram and counters once, and its calls then run through MeteredCall, which times them and
 * adds at most one failure. CauseOf picks the counter from the error's code and leaves libcurl's
 * own category to CurlCause.
 */
#include "httpClient/http_client.hpp"

#include <array>
#include <boost/beast/http/error.hpp>
#include <chrono>

#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/ntlm.hpp"
#include "metrics/metrics.hpp"

namespace httpClient {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Coroutines of their own, so that the call holds its client until done.
asio::awaitable<common::Result<Response>> CallCgi(std::shared_ptr<CgiClient> client,
                                                  Request request) {
  if (!client) co_return common::Error("the HTTP client for the web server is not set up");
  co_return co_await client->Do(std::move(request));
}

asio::awaitable<common::Result<Response>> CallGpt(std::shared_ptr<GptClient> client,
                                                  Request request) {
  if (!client) co_return common::Error("the HTTP client for ChatGPT is not set up");
  co_return co_await client->Send(std::move(request));
}

}  // namespace

// The receiver splits at the first colon: user "a" with password "b:c" travels as "a:b:c" and is
// read back correctly, so colons may stand in the password but not in the user name.
std::string BasicCredentials(std::string_view user, std::string_view password) {
  return "Basic " + ntlm::Base64Encode(std::string(user) + ":" + std::string(password));
}

Transport CgiTransport(std::shared_ptr<CgiClient> client) {
  // The lambda is no coroutine itself: a coroutine lambda would reach `client` through the
  // closure, which may be gone when it resumes. Here the pointer is copied into CallCgi's frame.
  return
      [client = std::move(client)](Request request) { return CallCgi(client, std::move(request)); };
}

Transport GptTransport(std::shared_ptr<GptClient> client) {
  return
      [client = std::move(client)](Request request) { return CallGpt(client, std::move(request)); };
}

namespace {

// libcurl's failures by cause.
FailureCause CurlCause(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureCause::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return FailureCause::kConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return FailureCause::kTls;
    case CURLE_FILESIZE_EXCEEDED:
      return FailureCause::kTooLarge;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureCause::kIo;
    // Codes without a case of their own, those of newer libcurl releases included, end up here.
    default:
      return FailureCause::kOther;
  }
}

// The counters of one kind of call.
struct Metering {
  Transport inner;
  // References, so the metrics must outlive the Transports and calls that share this object.
  metrics::Gauge& inFlight;
  metrics::Histogram& duration;
  // Indexed by the value of FailureCause.
  std::array<metrics::Counter*, std::size(kFailureCauses)> failures{};
};

asio::awaitable<common::Result<Response>> MeteredCall(std::shared_ptr<const Metering> m,
                                                      Request request) {
  // A local of the coroutine, so its destructor runs on every way out, also when the frame is
  // destroyed while suspended.
  metrics::GaugeHold inFlight(m->inFlight);
  const auto start = std::chrono::steady_clock::now();
  // Named first, so that no temporary is built inside the co_await expression; the awaitable
  // starts to run when it is awaited.
  auto call = m->inner(std::move(request));
  common::Result<Response> result = co_await std::move(call);
  m->duration.Observe(std::chrono::steady_clock::now() - start);
  // An error counts under its cause, and an answer outside 200 to 299 (a 302, say) as kStatus. The
  // caller gets the result unchanged in both cases.
  if (!result)
    m->failures[static_cast<std::size_t>(CauseOf(result.error()))]->Add();
  else if (result->status < 200 || result->status > 299)
    m->failures[static_cast<std::size_t>(FailureCause::kStatus)]->Add();
  co_return result;
}

}  // namespace

FailureCause CauseOf(const common::Error& error) {
  const std::error_code& code = error.code;
  if (!code) return FailureCause::kOther;
  // The numbers of this category are CURLcodes, which have a table of their own.
  if (code.category() == CurlCategory()) return CurlCause(code.value());
  // Comparing with std::errc goes by the portable condition, so a system code from a socket
  // matches as well as a generic one.
  if (code == std::errc::timed_out) return FailureCause::kTimeout;
  if (code == std::errc::file_too_large) return FailureCause::kTooLarge;
  if (code == std::errc::operation_canceled) return FailureCause::kCanceled;
  const std::string_view category = code.category().name();
  // The prefix takes in both "asio.ssl" and "asio.ssl.stream".
  if (category.starts_with("asio.ssl")) return FailureCause::kTls;
  if (category == "asio.netdb" || category == "asio.addrinfo" ||
      code == std::errc::connection_refused || code == std::errc::host_unreachable ||
      code == std::errc::network_unreachable || code == std::errc::address_not_available)
    return FailureCause::kConnect;
  // The peer closed before its answer was whole: Beast's end of stream.
  static const std::error_code kEndOfStream =
      boost::system::error_code(bhttp::error::end_of_stream);
  // "asio.misc" is the category of asio's end of file, which a peer's early close gives.
  if (category == "asio.misc" || code == kEndOfStream || code == std::errc::connection_reset ||
      code == std::errc::connection_aborted || code == std::errc::broken_pipe)
    return FailureCause::kIo;
  return FailureCause::kOther;
}

Transport Metered(Transport transport, std::string_view kind) {
  using metrics::Declare;
  auto m = std::make_shared<Metering>(Metering{
      .inner = std::move(transport),
      .inFlight = Declare<metrics::Gauge>("tidewire_outbound_calls_in_flight",
                                          "Calls to outside servers waiting for their answer, "
                                          "by kind.",
                                          {"kind"})
                      .With({kind}),
      .duration = Declare<metrics::Histogram>(
                      "tidewire_outbound_call_duration_seconds",
                      "Time calls to outside servers took, answered or failed, by kind.", {"kind"},
                      {.bounds = metrics::CallSeconds()})
                      .With({kind})});
  auto& failures = Declare<metrics::Counter>(
      "tidewire_outbound_call_errors_total",
      "Calls to outside servers that failed, by kind and cause (status: the answer's status "
      "was not 2xx).",
      {"kind", "cause"});
  // Fetched for all causes up front, so that a failure costs one array access: kTls has the value
  // 2, and kFailureCauses[2] is "tls". Enum and names must stay in the same order.
  for (std::size_t i = 0; i < std::size(kFailureCauses); ++i)
    m->failures[i] = &failures.With({kind, kFailureCauses[i]});
  // Copies of the Transport share one Metering, and a running call holds it through its own
  // pointer.
  return [m = std::shared_ptr<const Metering>(std::move(m))](Request request) {
    return MeteredCall(m, std::move(request));
  };
}

}  // namespace httpClient
