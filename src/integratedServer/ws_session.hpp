// Runs one WebSocket session on an upgraded HTTP/1.1 connection.
//
// One strand per connection. The session's reader keeps a read pending
// while there is room in a small bounded queue of text messages (so pongs,
// close frames and the read time limit are seen while a handler awaits)
// and no write waits for the socket (a peer that reads nothing is read no
// further, and one pong at most waits for it); the messages go to the hub
// one at a time, in order. A plain socket is
// read when it is readable, into a buffer of the thread; only an incomplete
// frame's bytes stay with the session. One writer sends the outgoing queue,
// all waiting frames in one gather write, at once when the socket takes
// them. Reader, writer and the one timer are handlers on the strand, so an
// idle session holds no coroutine of its own beyond the one that runs it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/http_message.hpp"
#include "integratedServer/connection_stop.hpp"
#include "integratedServer/hub.hpp"

namespace integratedServer {

// Answers the handshake with 101 (and `subprotocol`, when not empty) and
// runs the session until it ends: connect callback, messages, disconnect
// callback. `leftover` holds bytes read past the upgrade request. The
// caller has checked the handshake.
//
// When the server stops (`stop`; null: never) the session is closed with
// 1001 ("going away") at its point of the drain window, once no message of
// its is being handled (a handler's outside calls finish first); when the
// time is up its socket is closed whatever it is doing.
template <class Stream>
boost::asio::awaitable<void> RunWebSocketSession(Stream& stream, std::string leftover,
                                                 common::http::Request request,
                                                 std::string_view subprotocol, Hub& hub,
                                                 ConnectionStop* stop = nullptr);

}  // namespace integratedServer
