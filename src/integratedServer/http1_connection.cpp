/*
 * Serves one HTTP/1.1 connection, plain or TLS, request by request until it closes or becomes a
 * WebSocket session. ServeHttp1 runs ServeRequests, which reads a request, checks it, dispatches
 * it and writes the answer; an accepted upgrade makes it return with the Upgrade filled, and
 * ServeHttp1 then runs the session on the same stream. One Deadline times the phases in turn and
 * closes the socket when it passes, so a limit shows up as an error of the pending operation. The
 * stop scope in ServeRequests ends before the session starts.
 */
#include "integratedServer/http1_connection.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>

#include "common/helpers.hpp"
#include "integratedServer/access_log.hpp"
#include "integratedServer/deadline.hpp"
#include "integratedServer/http1_request.hpp"
#include "integratedServer/request_model.hpp"
#include "integratedServer/tls_stream.hpp"
#include "integratedServer/websocket_protocol.hpp"
#include "integratedServer/ws_session.hpp"

namespace integratedServer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

template <class Stream>
asio::awaitable<bool> WriteResponse(Stream& stream, common::http::Response response,
                                    unsigned version, bool keepAlive, bool head) {
  CompleteResponseHeaders(response);
  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (const auto& field : response.headers.Fields()) res.insert(field.name, field.value);
  res.body() = std::move(response.body);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  // prepare_payload has already taken the length from the full body, so a HEAD answer announces
  // that length but carries no bytes. Clearing earlier would announce 0.
  if (head) res.body().clear();
  error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Acts on the TCP socket beneath any TLS layer. Errors are dropped, so a second call, as after a
// forced stop or a passed deadline, has no further effect.
template <class Stream>
void CloseConnection(Stream& stream) {
  error_code ec;
  auto& socket = beast::get_lowest_layer(stream);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

const WebSocketRoute* HttpService::FindWebSocketRoute(const common::http::Request& request) const {
  // Another method on a WebSocket path finds no route and goes on to dispatch like an ordinary
  // request.
  if (request.method != "GET") return nullptr;
  for (const auto& route : webSocketRoutes)
    if (route.path == request.path) return &route;
  return nullptr;
}

namespace {

// A request that asked for a WebSocket route and passed the handshake
// checks: what its session starts from.
struct Upgrade {
  const WebSocketRoute* route = nullptr;
  common::http::Request request;
  std::string leftover;  // bytes read past the request
  // Taken once the request matched a route; the access log measures the whole session from here.
  std::chrono::steady_clock::time_point start;
};

// Serves requests until the connection ends or becomes a WebSocket session
// (`upgrade.route` set). The parser, its buffer and the rest of this frame
// are gone before the session starts.
template <class Stream>
asio::awaitable<void> ServeRequests(Stream& stream, asio::ip::tcp::endpoint remote,
                                    const HttpService& service, Upgrade& upgrade,
                                    ConnectionStop* stop) {
  // Lives across requests: bytes read past one request are the beginning of the next.
  beast::flat_buffer buffer;
  const ConnectionTimeouts& timeouts = service.timeouts;
  Deadline deadline(beast::get_lowest_layer(stream));
  deadline.Start(timeouts.requestHead, TimeLimit::kRequestHead);
  // Waiting for a request's first byte: a stop closes the connection now;
  // otherwise once the request in progress is answered.
  bool idle = false;
  // Declared after the locals its actions refer to, so it is destroyed before them and a stop
  // can't reach a dead one.
  ConnectionStop::Scope scope(stop, {.drain =
                                         [&](ConnectionStop::Clock::time_point) {
                                           if (idle) CloseConnection(stream);
                                         },
                                     .force = [&] { CloseConnection(stream); }});
  for (bool first = true;; first = false) {
    // A fresh parser for every request.
    RequestParser parser;
    SetRequestLimits(parser);
    error_code ec;
    // Leftover bytes mean the next request has already begun, so there is no idle wait.
    if (buffer.size() == 0) {
      // Drain does nothing while a request is busy, so a stop that came during the last write is
      // caught here, as is one that began before the scope.
      if (IsStopping(stop)) co_return CloseConnection(stream);
      // The first request's head has its limit from the connection's
      // start; a kept-alive connection the idle limit until the next
      // request starts.
      if (!first) deadline.Start(timeouts.keepAliveIdle, TimeLimit::kKeepAliveIdle);
      idle = true;
      std::size_t got = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      idle = false;
      buffer.commit(got);
      if (ec) co_return CloseConnection(stream);
    }
    // Bytes have arrived, so the head limit replaces the idle one. The first request keeps the
    // limit armed before the loop; rearming would grant it extra time.
    if (!first) deadline.Start(timeouts.requestHead, TimeLimit::kRequestHead);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // Writes an answer within its limit; nothing is read meanwhile.
    auto answer = [&](common::http::Response r, unsigned version, bool keepAlive,
                      bool head) -> asio::awaitable<bool> {
      deadline.Start(timeouts.answerWrite, TimeLimit::kAnswerWrite);
      bool written = co_await WriteResponse(stream, std::move(r), version, keepAlive, head);
      deadline.Stop();
      co_return written;
    };
    // Answers as HTTP/1.1 because the request's own version may never have been parsed, and closes
    // because unread input could be taken for another request. Like answer, it is a coroutine
    // capturing by reference, so it must be awaited within this iteration.
    auto refuse = [&](int status) -> asio::awaitable<void> {
      common::http::Response r = common::http::TextResponse(
          status, std::to_string(status) + " " + std::string(common::http::StatusText(status)));
      co_await answer(std::move(r), 11, false, false);
      CloseConnection(stream);
    };
    if (int status = RefusalStatus(ec)) co_return co_await refuse(status);
    if (ec) co_return CloseConnection(stream);
    if (BodyLengthUnknown(parser)) co_return co_await refuse(400);

    auto& header = parser.get();
    // Sent only when a body is still to be read, since the client may hold it back until this line
    // arrives. The head's time limit still runs during the write.
    if (beast::iequals(header[http::field::expect], "100-continue") && !parser.is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(kContinue),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return CloseConnection(stream);
    }
    if (!parser.is_done()) {
      deadline.Start(timeouts.requestBody, TimeLimit::kRequestBody);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      // Tested first so that an oversized body gets 413; other body errors with a refusal status
      // are all answered with 400.
      if (ec == http::error::body_limit) co_return co_await refuse(413);
      if (RefusalStatus(ec)) co_return co_await refuse(400);
      if (ec) co_return CloseConnection(stream);
    }

    deadline.Stop();  // the handler takes what it takes

    http::request<http::string_body> message = parser.release();
    // These are read now because ToRequest is handed the message by move.
    unsigned version = message.version();
    bool keepAlive = message.keep_alive();
    bool head = message.method() == http::verb::head;
    common::http::Request request;
    if (!ToRequest(std::move(message), remote, request)) co_return co_await refuse(400);

    if (const WebSocketRoute* route = service.FindWebSocketRoute(request)) {
      auto start = std::chrono::steady_clock::now();
      if (IsStopping(stop)) {
        // No new session while the server stops.
        if (route->accessLog)
          WriteAccessLog(request, 503, std::chrono::steady_clock::now() - start);
        co_return co_await refuse(503);
      }
      // A failed handshake is answered like any request, and the connection may then carry on with
      // the next one.
      if (auto status = ws::CheckHandshake(request)) {
        if (route->accessLog)
          WriteAccessLog(request, *status, std::chrono::steady_clock::now() - start);
        keepAlive = keepAlive && !IsStopping(stop);
        if (!co_await answer(ws::HandshakeRefusal(*status), version, keepAlive, head) || !keepAlive)
          co_return CloseConnection(stream);
        continue;
      }
      auto data = buffer.cdata();
      upgrade.leftover.assign(static_cast<const char*>(data.data()), data.size());
      upgrade.request = std::move(request);
      upgrade.start = start;
      // A set route is what tells ServeHttp1 to start a session; the other exits close the
      // connection and leave it null.
      upgrade.route = route;
      co_return;
    }

    common::http::Response response = co_await service.dispatch(request);
    // A stop that began meanwhile: this answer is the connection's last.
    keepAlive = keepAlive && !IsStopping(stop);
    if (!co_await answer(std::move(response), version, keepAlive, head) || !keepAlive)
      co_return CloseConnection(stream);
  }
}

}  // namespace

template <class Stream>
asio::awaitable<void> ServeHttp1(Stream& stream, asio::ip::tcp::endpoint remote,
                                 const HttpService& service, ConnectionStop* stop) {
  // Held outside this frame, which lives as long as the session: the
  // request moves into the session and the rest is freed before it starts.
  auto upgrade = std::make_unique<Upgrade>();
  co_await ServeRequests(stream, remote, service, *upgrade, stop);
  if (!upgrade->route) co_return;
  // Copied out because upgrade is freed before the session runs. The route itself lies in service,
  // which must outlive the session.
  const WebSocketRoute* route = upgrade->route;
  auto start = upgrade->start;
  std::unique_ptr<common::http::Request> logged;
  // The session is given the request, so logging at its end needs a copy, made only for routes
  // that log.
  if (route->accessLog) logged = std::make_unique<common::http::Request>(upgrade->request);
  asio::awaitable<void> session =
      RunWebSocketSession(stream, std::move(upgrade->leftover), std::move(upgrade->request),
                          route->subprotocol, *service.hub, stop);
  // An awaitable starts only when awaited, so the session has not run yet and upgrade's memory is
  // released before it does.
  upgrade.reset();
  co_await std::move(session);
  if (logged) WriteAccessLog(*logged, 200, std::chrono::steady_clock::now() - start);
  CloseConnection(stream);
}

// The template's body is visible only in this source file, so each stream type used elsewhere
// needs its instantiation here, or linking fails.
template asio::awaitable<void> ServeHttp1<asio::ip::tcp::socket>(asio::ip::tcp::socket&,
                                                                 asio::ip::tcp::endpoint,
                                                                 const HttpService&,
                                                                 ConnectionStop*);
template asio::awaitable<void> ServeHttp1<TlsStream>(TlsStream&, asio::ip::tcp::endpoint,
                                                     const HttpService&, ConnectionStop*);

}  // namespace integratedServer
