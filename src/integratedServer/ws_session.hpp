// Runs one WebSocket session on an upgraded HTTP/1.1 connection.
//
// One strand per connection. The session's reader keeps a read pending at
// all times (so pongs, close frames and the read time limit are seen while a
// handler awaits) and feeds a small bounded queue of text messages; one
// handler loop hands them to the hub one at a time, in order. One writer
// sends the outgoing queue, all waiting frames in one gather write.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/http_message.hpp"
#include "integratedServer/hub.hpp"

namespace integratedServer {

// Answers the handshake with 101 (and `subprotocol`, when not empty) and
// runs the session until it ends: connect callback, messages, disconnect
// callback. `leftover` holds bytes read past the upgrade request. The
// caller has checked the handshake.
template <class Stream>
boost::asio::awaitable<void> RunWebSocketSession(Stream& stream, std::string leftover,
                                                 common::http::Request request,
                                                 std::string_view subprotocol, Hub& hub);

}  // namespace integratedServer
