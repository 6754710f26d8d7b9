// The outbound HTTP clients: one for the product's CGI modules (Basic or
// NTLMv2 credentials, TLS by the server's mode) and one for the ChatGPT
// endpoint (connection limit, whole-request time limit, proxy).
//
// Each is an object made at start-up from its options, on the executor of
// the server whose features call out, and handed to those features as a
// Transport; two servers in one process have clients of their own.
// Requests complete on the caller's executor; no thread blocks on the
// network.
//
//   auto cgi = httpClient::MakeCgiClient(executor, options);   // cgi_client.hpp
//   auto gpt = std::make_shared<httpClient::GptClient>(executor, gptOptions);
//   webmeeting::Options meeting{.transport = httpClient::CgiTransport(*cgi), ...};
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/http_message.hpp"
#include "common/result.hpp"
#include "common/tls.hpp"

namespace httpClient {

// Inside a coroutine, build the request in a named variable and pass it on
// with std::move: g++ 12 miscompiles an aggregate temporary written inside
// a co_await expression (co_await Do({.url = ...}) frees memory twice).
struct Request {
  std::string method = "GET";
  std::string url;  // absolute: http://host[:port]/path?query or https://...
  common::http::Headers headers;
  std::string body;
};

// Any HTTP status is a response; errors are failures to connect, to
// negotiate TLS or authentication, time limits and malformed answers.
struct Response {
  int status = 0;
  common::http::Headers headers;
  std::string body;  // read whole
};

// One call to an outside web server, the way the features reach the
// clients (tests and benchmarks may pass stand-ins).
using Transport = std::function<boost::asio::awaitable<common::Result<Response>>(Request)>;

// Settings of the CGI client.
struct CgiOptions {
  // The whole of a call that no live session waits for: generous, since
  // the product's web server may be slow, but finite, so that such calls
  // (and what waits on them) can't pile up.
  std::chrono::milliseconds unattendedLimit = std::chrono::minutes(5);
  // Credentials for every call (nodeNTLMUser, nodeNTLMPassword,
  // nodeBasicUser, nodeBasicPassword). With an NTLM user, the first attempt
  // carries its Basic credentials and the integrated authentication step
  // follows as the server asks; else with a Basic user, its Basic
  // credentials replace the caller's "Authorization"; else the request
  // goes out as built.
  std::string ntlmUser;
  std::string ntlmPassword;
  std::string basicUser;
  std::string basicPassword;
  // TLS by the server's mode: the roots to trust and the certificate to
  // offer. The default is mode "Non-SSL": the system's roots, no
  // certificate.
  common::tls::TlsSetup tls;
};

class CgiClient;
class GptClient;

// "Basic " and the Base64 form of "user:password".
std::string BasicCredentials(std::string_view user, std::string_view password);

// Transports through a client. With none, every call fails with "the HTTP
// client for the web server is not set up" (CGI) or "the HTTP client for
// ChatGPT is not set up".
Transport CgiTransport(std::shared_ptr<CgiClient> client);
Transport GptTransport(std::shared_ptr<GptClient> client);

// What a call failed of (label "cause" of the call metrics).
enum class FailureCause {
  kTimeout,   // "timeout": a time limit passed
  kConnect,   // "connect": the name or the connection (proxy included) failed
  kTls,       // "tls": the TLS handshake or the certificate
  kStatus,    // "status": an answer whose status is not 2xx
  kTooLarge,  // "too_large": an answer over its size limit
  kCanceled,  // "canceled": the session that waited for it ended
  kIo,        // "io": the connection failed during the exchange
  kOther,     // "other"
};
inline constexpr std::string_view kFailureCauses[] = {"timeout",   "connect",  "tls", "status",
                                                      "too_large", "canceled", "io",  "other"};

// The cause of a failed call, from the code its error carries.
FailureCause CauseOf(const common::Error& error);

// `transport`, its calls counted as calls of `kind` (a fixed word:
// "webhook", "viewer_cgi", "gptlink_cgi", "chatgpt"): calls in flight, their
// durations and their failures by cause (FailureCause).
Transport Metered(Transport transport, std::string_view kind);

}  // namespace httpClient
