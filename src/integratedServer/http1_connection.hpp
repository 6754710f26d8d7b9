// Serves HTTP/1.1 on one connection: requests through the router, and the
// WebSocket upgrades of the WebSocket routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/connection_stop.hpp"
#include "integratedServer/http1_request.hpp"
#include "integratedServer/hub.hpp"
#include "integratedServer/websocket_route.hpp"

namespace integratedServer {

// Time limits of a connection outside its WebSocket session (which has
// limits of its own). A limit that passes closes the connection without an
// answer. The defaults follow common server practice (nginx, Go's net/http):
// generous for a slow mobile link, short enough that idle or stalled
// sockets can't pile up. Each HTTP/2 stream has the request head, body and
// answer write limits too (Http2Timeouts).
struct ConnectionTimeouts {
  using Duration = std::chrono::steady_clock::duration;
  // Until the request head is complete: from the connection's start for its
  // first request, from the first byte of the next one on a kept-alive one.
  Duration requestHead = std::chrono::seconds(30);
  // Until the request body is complete, once the head is.
  Duration requestBody = std::chrono::seconds(60);
  // A kept-alive HTTP/1.1 connection waiting for its next request.
  Duration keepAliveIdle = std::chrono::seconds(75);
  // Writing one HTTP/1.1 answer, head and body, to a peer that may not be
  // reading (as nginx's send_timeout). Nothing more is read meanwhile.
  Duration answerWrite = std::chrono::seconds(60);
  // The TLS handshake, from the connection's start.
  Duration tlsHandshake = std::chrono::seconds(10);
  // An HTTP/2 connection without open streams or running handlers: it is
  // sent GOAWAY and closed.
  Duration http2Idle = std::chrono::seconds(180);
};

struct HttpService {
  std::function<boost::asio::awaitable<common::http::Response>(common::http::Request&)> dispatch;
  std::vector<WebSocketRoute> webSocketRoutes;
  Hub* hub = nullptr;
  ConnectionTimeouts timeouts;

  const WebSocketRoute* FindWebSocketRoute(const common::http::Request& request) const;
};

// Reads requests until the peer closes, a request asks to close, the
// connection fails or it becomes a WebSocket session. Each request gets a
// fresh parser; bodies over common::kMaxRequestBodyBytes are answered 413
// and the connection is closed. Requests are answered one at a time: the
// next is read once the answer before it is written, so what is read ahead
// of it is one read's bytes at most. The request head and body, the
// answer's write and the wait for the next request are limited by
// `service.timeouts`.
//
// When the server stops (`stop`; null: never): a connection waiting for
// its next request closes; one with a request in progress (its head or
// body arriving, its handler running, its answer being written) finishes
// it, answers with "Connection: close" and closes; an upgrade asked for
// meanwhile is answered 503; a WebSocket session goes on to its own drain.
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Stream& stream, boost::asio::ip::tcp::endpoint remote,
                                        const HttpService& service, ConnectionStop* stop = nullptr);

}  // namespace integratedServer
