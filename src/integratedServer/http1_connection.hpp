// Serves HTTP/1.1 on one connection: requests through the router, and the
// WebSocket upgrades of the WebSocket routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/hub.hpp"

namespace integratedServer {

struct WebSocketRoute {
  std::string path;         // GET only
  std::string subprotocol;  // the answer's "Sec-WebSocket-Protocol", empty for none
  bool accessLog = false;   // one access log record when the connection ends
};

struct HttpService {
  std::function<boost::asio::awaitable<common::http::Response>(common::http::Request&)> dispatch;
  std::vector<WebSocketRoute> webSocketRoutes;
  Hub* hub = nullptr;

  const WebSocketRoute* FindWebSocketRoute(const common::http::Request& request) const;
};

// Percent-decodes a request path; false for a malformed escape.
bool DecodePath(std::string_view raw, std::string& out);

// Reads requests until the peer closes, a request asks to close, the
// connection fails or it becomes a WebSocket session. Each request gets a
// fresh parser; bodies over common::kMaxRequestBodyBytes are answered 413
// and the connection is closed.
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Stream& stream, boost::asio::ip::tcp::endpoint remote,
                                        const HttpService& service);

}  // namespace integratedServer
