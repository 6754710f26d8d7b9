// The client for the ChatGPT endpoint: libcurl's multi interface driven by
// the io_context (socket and timer callbacks on one strand), so any number
// of requests are in flight without a thread each.
//
// Limits: the whole request (connect, send, wait, read the entire body)
// within `timeout`; connecting, TLS handshake included, within
// `connectTimeout` (libcurl has no separate handshake limit); at most
// `maxHostConnections` connections per host (0: none), through a proxy too;
// an answer body of at most `maxAnswerBytes` (a longer one fails the
// request).
// Proxy: the configured one for every request, or else the environment's
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case first, then lower case).
// Trusted roots: the system's, or the file of SSL_CERT_FILE / the directory
// of SSL_CERT_DIR when set.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include "common/result.hpp"
#include "httpClient/http_client.hpp"

namespace httpClient {

struct GptOptions {
  long maxHostConnections = 0;  // 0: no limit
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connectTimeout{30'000};
  // As for the answers of the product's CGI modules: a chat answer is far
  // smaller, and a runaway one must not take the process's memory.
  std::size_t maxAnswerBytes = 64ull * 1024 * 1024;
  std::optional<std::string> proxy;  // "http://host:port", used for every request
  std::string proxyAuthorization;    // "Basic ..." on CONNECT only; empty: none
};

namespace sockets {
class CurlSockets;
}

class GptClient : public std::enable_shared_from_this<GptClient> {
 public:
  GptClient(boost::asio::any_io_executor executor, GptOptions options);
  ~GptClient();
  GptClient(const GptClient&) = delete;
  GptClient& operator=(const GptClient&) = delete;

  boost::asio::awaitable<common::Result<Response>> Send(Request request);

  const GptOptions& Options() const { return options_; }

  struct Transfer;
  struct Watch;

 private:
  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int OnTimer(CURLM* multi, long timeoutMs, void* userp);
  void Arm(const std::shared_ptr<Watch>& watch, bool read);
  void Action(curl_socket_t s, int events);
  void Start(std::unique_ptr<Transfer> transfer);
  void CollectDone();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  GptOptions options_;
  CURLM* multi_ = nullptr;
  boost::asio::steady_timer timer_;
  std::unique_ptr<sockets::CurlSockets> sockets_;  // the waits on curl's sockets
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers_;
  // Proxies of the environment, read once.
  std::string envHttpProxy_, envHttpsProxy_, envNoProxy_;
  std::string caFile_, caDir_;
};

// A decimal integer with an optional sign; the error names the text.
common::Result<long long> ParseDecimal(std::string_view text);

// The category of the libcurl failures (CURLcode) that GptClient's errors
// carry, unless the failure is a time limit (std::errc::timed_out) or an
// answer too large (std::errc::file_too_large).
const std::error_category& CurlCategory();

}  // namespace httpClient
