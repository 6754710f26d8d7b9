// HTTP/2 on the HTTPS listener, chosen by protocol negotiation (ALPN).
//
// The listener's TLS context comes from common::tls::MakeServerContext, which
// already offers "h2" first, then "http/1.1" (a client that offers neither
// gets no ALPN answer and is served as HTTP/1.1). Use:
//   ... co_await stream.async_handshake(server, use_awaitable);
//   if (integratedServer::NegotiatedProtocol(stream) == "h2")
//     co_await integratedServer::ServeHttp2(stream, remote, dispatch);
//   else
//     ... serve HTTP/1.1 (and WebSocket upgrades) ...
//
// ServeHttp2 serves one connection until the peer goes away, the connection
// fails or the peer breaks the protocol. Each request stream becomes one
// common::http::Request:
//   - method from ":method"; path and query from ":path", split at the first
//     "?" (the query raw, without "?"); version "HTTP/2.0";
//   - headers in arrival order (names lower-case, as HTTP/2 sends them), with
//     ":authority" given as "Host" (replacing a "host" field), several
//     "cookie" fields joined into one with "; ";
//   - the whole body; remote is the TCP peer given to ServeHttp2.
// `dispatch` runs for each request as a coroutine of its own, so a slow
// handler never holds up other streams of the connection; answers go out in
// the order the handlers finish. A request whose body is larger than
// common::kMaxRequestBodyBytes (declared by "content-length" or counted as it
// arrives) never reaches `dispatch`: its body is dropped as it arrives and it
// is answered 413 when the client has finished sending. A handler that
// throws is answered 500. Responses carry "content-length"; connection-specific
// header fields (Connection, Keep-Alive, Transfer-Encoding, Upgrade, ...) are
// dropped, since HTTP/2 forbids them; a HEAD request gets the headers only.
//
// Threading: everything of one connection (reads, writes, the protocol state
// and the handlers' coroutines) runs on one strand made from the stream's
// executor; no thread ever blocks. The stream is only touched
// while ServeHttp2 runs: a handler still running when the connection ends
// finishes on its own and its answer is discarded. The TLS stream is left
// open; closing it is the caller's job.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "common/http_message.hpp"
#include "integratedServer/tls_stream.hpp"

namespace integratedServer {

// Answers one request; the same shape as Router::Serve and Handler.
using Dispatch =
    std::function<boost::asio::awaitable<common::http::Response>(common::http::Request&)>;

// Limits of one HTTP/2 connection.
inline constexpr unsigned kHttp2MaxConcurrentStreams = 100;
// Total size of one request's header fields (names plus values).
inline constexpr std::size_t kHttp2MaxHeaderListBytes = 1024 * 1024;
// How long a connection without open streams or running handlers stays
// open: then it is sent GOAWAY (NO_ERROR) and ends.
inline constexpr std::chrono::steady_clock::duration kHttp2IdleTimeout = std::chrono::seconds(180);

// Serves one HTTP/2 connection on a handshaken TLS stream whose ALPN chose
// "h2". Returns when the connection is over; never throws. Pass a named
// Dispatch: g++ 12 destroys temporaries made inside a co_await expression
// (such as a std::function built from a lambda argument) twice.
boost::asio::awaitable<void> ServeHttp2(
    TlsStream& stream, boost::asio::ip::tcp::endpoint remote, Dispatch dispatch,
    std::chrono::steady_clock::duration idleTimeout = kHttp2IdleTimeout);

// The protocol ALPN chose on a handshaken stream: "h2", "http/1.1" or ""
// when the client offered none of ours.
std::string NegotiatedProtocol(const TlsStream& stream);

}  // namespace integratedServer
