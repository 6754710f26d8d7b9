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
// fails, the peer breaks the protocol or a limit below ends it. Each request stream becomes one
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
// Limits (Http2Timeouts and the constants below): a stream is reset
// (RST_STREAM CANCEL) when its header block is not complete within
// `requestHead` of its first HEADERS frame, when its request has not ended
// within `requestBody` of its header block, or when its answer has not been
// sent whole within `answerWrite` of the handler's return (a client that
// grants no flow-control window included). A reset that leaves nothing open
// and no handler running ends the connection with GOAWAY (NO_ERROR), as the
// idle limit does; a write to the socket that has not finished within
// `answerWrite` ends it at once, without GOAWAY. Streams beyond
// kHttp2MaxConcurrentStreams are refused (RST_STREAM REFUSED_STREAM), before
// and after the client has acknowledged the SETTINGS that announce the
// limit. Header fields held by the connection beyond
// kHttp2MaxHeaderBytesPerConnection, and the floods nghttp2 detects, end it
// with GOAWAY (ENHANCE_YOUR_CALM); other protocol failures with GOAWAY
// (PROTOCOL_ERROR).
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
#include "integratedServer/connection_stop.hpp"
#include "integratedServer/tls_stream.hpp"

namespace integratedServer {

// Answers one request; the same shape as Router::Serve and Handler.
using Dispatch =
    std::function<boost::asio::awaitable<common::http::Response>(common::http::Request&)>;

// Limits of one HTTP/2 connection.
inline constexpr unsigned kHttp2MaxConcurrentStreams = 100;
// Total size of one request's header fields, as SETTINGS_MAX_HEADER_LIST_SIZE
// counts it: names plus values plus 32 per field.
inline constexpr std::size_t kHttp2MaxHeaderListBytes = 1024 * 1024;
// The same total over every request of the connection whose handler has
// not finished yet (streams still arriving included). HPACK lets a client
// repeat a 4 KB table entry with one byte, so without it 100 streams could
// make the server hold 100 MiB for a few KB sent.
inline constexpr std::size_t kHttp2MaxHeaderBytesPerConnection = 4 * kHttp2MaxHeaderListBytes;

// Time limits of one HTTP/2 connection; the listener takes them from
// ConnectionTimeouts, whose HTTP/1.1 limits of the same names they match.
struct Http2Timeouts {
  using Duration = std::chrono::steady_clock::duration;
  // From a stream's first HEADERS frame until its header block is complete.
  Duration requestHead = std::chrono::seconds(30);
  // From then until the request's last frame (END_STREAM).
  Duration requestBody = std::chrono::seconds(60);
  // From an answer's being ready until its last frame is sent; also the
  // longest one write to the socket may take.
  Duration answerWrite = std::chrono::seconds(60);
  // A connection without open streams or running handlers: then it is sent
  // GOAWAY (NO_ERROR) and ends.
  Duration idle = std::chrono::seconds(180);
};

// Serves one HTTP/2 connection on a handshaken TLS stream whose ALPN chose
// "h2". Returns when the connection is over; never throws. Pass a named
// Dispatch: g++ 12 destroys temporaries made inside a co_await expression
// (such as a std::function built from a lambda argument) twice.
//
// When the server stops (`stop`; null: never), the connection is sent
// GOAWAY (NO_ERROR) as a notice, with the largest stream id, so that
// requests the client sent meanwhile are still served; kHttp2GoAwayNotice
// later the final GOAWAY names the last stream taken, and the connection
// ends once the streams up to it are answered. When the stop's time is up
// the socket is closed.
boost::asio::awaitable<void> ServeHttp2(TlsStream& stream, boost::asio::ip::tcp::endpoint remote,
                                        Dispatch dispatch, Http2Timeouts timeouts = {},
                                        ConnectionStop* stop = nullptr);

// Between the GOAWAY notice of a stop and the final GOAWAY: about a round
// trip, for the requests in flight.
inline constexpr std::chrono::seconds kHttp2GoAwayNotice{1};

// The protocol ALPN chose on a handshaken stream: "h2", "http/1.1" or ""
// when the client offered none of ours.
std::string NegotiatedProtocol(const TlsStream& stream);

}  // namespace integratedServer
