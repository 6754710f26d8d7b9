// The outbound HTTP clients: one for the product's CGI modules (Basic or
// NTLMv2 credentials, TLS by the server's mode) and one for the ChatGPT
// endpoint (connection limit, whole-request time limit, proxy).
//
// Both are built once by the server's Run before it listens, then shared by
// every coroutine. Requests complete on the caller's executor; no thread
// blocks on the network.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "common/http_message.hpp"
#include "common/result.hpp"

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

// Settings of the CGI client.
struct CgiOptions {
  // The whole of a call that no live session waits for: generous, since
  // the product's web server may be slow, but finite, so that such calls
  // (and what waits on them) can't pile up.
  std::chrono::milliseconds unattendedLimit = std::chrono::minutes(5);
};

// Builds the CGI client (TLS by the server's mode), or replaces it (calls
// in flight keep the one they started with). When the TLS set-up fails the
// client stays as it was and Do fails when there is none.
void SetUpHttpClient(boost::asio::any_io_executor executor, CgiOptions options = {});

// Validates the GPT settings, logging each failure to "error", and builds
// the GPT client.
common::Status SetUpHttpClientForGPT(boost::asio::any_io_executor executor);

// Sends a request to the product's web server, adding credentials. A call
// that a WebSocket session waits for has no time limit and ends with the
// session; any other is given up after CgiOptions::unattendedLimit
// (cgi_client.hpp).
boost::asio::awaitable<common::Result<Response>> Do(Request request);

// Sends a request to the ChatGPT endpoint unchanged.
boost::asio::awaitable<common::Result<Response>> SendToGPT(Request request);

// Whether each client has been built (the server refuses to start without
// them).
bool HasHttpClient();
bool HasHttpClientForGPT();

// Drops both clients (tests; requests in flight keep theirs until done).
void ResetForTest();

}  // namespace httpClient
