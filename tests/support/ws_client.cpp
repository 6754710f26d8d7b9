#include "ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/run_for.hpp"

namespace testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// Runs the io_context until `done` or the time limit; on the limit, closes
// the socket and lets the operation finish. False on timeout.
template <class Done>
bool RunUntil(asio::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds timeout,
              Done done) {
  // A context that has run out of work counts as stopped and would run no handler until it is
  // restarted.
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    common::RunOneFor(ioc, std::chrono::milliseconds(20));
  if (done()) return true;
  error_code ec;
  // The callers' handlers refer to local variables, so returning before the handler has run would
  // leave it with dangling references. Closing the socket ends the operation with an error, and
  // the loop below waits for that without a limit.
  socket.close(ec);
  ioc.restart();
  while (!done()) common::RunOneFor(ioc, std::chrono::milliseconds(100));
  return false;
}

HttpResponse ToResponse(const http::response<http::string_body>& res) {
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = res.body();
  return out;
}

common::Status Connect(asio::io_context& ioc, tcp::socket& socket, unsigned short port,
                       std::chrono::milliseconds timeout) {
  bool done = false;
  error_code result;
  socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](error_code ec) {
                         result = ec;
                         done = true;
                       });
  if (!RunUntil(ioc, socket, timeout, [&] { return done; })) return common::Error("timeout");
  if (result) return common::Error("connect: " + result.message());
  return common::Ok();
}

common::Result<HttpResponse> Exchange(unsigned short port, std::string bytes,
                                      std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  // Connecting and the exchange each get the full timeout, so a call may take about twice as long.
  if (common::Status c = Connect(ioc, socket, port, timeout); !c) return c.error();
  bool done = false;
  error_code result;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default body limit, which a large response could exceed.
  parser.body_limit(64 * 1024 * 1024);
  asio::async_write(socket, asio::buffer(bytes), [&](error_code ec, std::size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    // The read starts only after the whole request is written. The flag `done` covers both steps:
    // it is set by a failed write or by the end of the read.
    http::async_read(socket, buffer, parser, [&](error_code ec2, std::size_t) {
      result = ec2;
      done = true;
    });
  });
  if (!RunUntil(ioc, socket, timeout, [&] { return done; })) return common::Error("timeout");
  if (result) return common::Error("http: " + result.message());
  return ToResponse(parser.get());
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  // Names match without regard to case and the first match wins; further values of a repeated
  // field are found only in `headers`.
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

common::Result<HttpResponse> HttpRequest(unsigned short port, std::string method,
                                         std::string target, Fields headers, std::string body,
                                         std::chrono::milliseconds timeout) {
  // The parts are joined unchecked, so a test can also send a malformed method, target or header.
  std::string bytes =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A Content-Length from the caller is kept even if it doesn't fit the body. Without one, the
  // true size is added, but only for a body that isn't empty.
  bool hasLength = false;
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, "Content-Length")) hasLength = true;
    bytes += n + ": " + v + "\r\n";
  }
  if (!hasLength && !body.empty())
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The connection serves one exchange, so the server is told not to keep it open.
  bytes += "Connection: close\r\n\r\n";
  bytes += body;
  return Exchange(port, std::move(bytes), timeout);
}

common::Result<HttpResponse> RawHttp(unsigned short port, std::string bytes,
                                     std::chrono::milliseconds timeout) {
  return Exchange(port, std::move(bytes), timeout);
}

// What a read needs lives here and not in the call that began it, since the read may outlast that
// call. ioc comes first because ws is built on it and must be destroyed before it.
struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  int pings = 0;
  bool readPending = false, readDone = false;
  error_code readEc;

  tcp::socket& socket() { return ws.next_layer(); }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drops the connection without a close handshake; call Close first where the server is to see a
// normal end.
WsClient::~WsClient() {
  if (!impl_) return;
  error_code ec;
  impl_->socket().close(ec);
}

common::Result<std::unique_ptr<WsClient>> WsClient::Connect(unsigned short port, std::string path,
                                                            std::string protocols, Fields headers,
                                                            std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  if (common::Status c = testsupport::Connect(impl->ioc, impl->socket(), port, timeout); !c)
    return c.error();
  // The decorator is applied while the handshake request is built, so it has to be set before
  // async_handshake. `set` replaces a field of the same name: of a header given twice the last
  // value is sent.
  impl->ws.set_option(
      websocket::stream_base::decorator([protocols, headers](websocket::request_type& req) {
        if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
        for (const auto& [n, v] : headers) req.set(n, v);
      }));
  impl->ws.read_message_max(64 * 1024 * 1024);
  // The raw pointer stays valid when the unique_ptr moves into the client, as the Impl itself
  // doesn't move. Beast answers pings by itself; the callback just counts them.
  impl->ws.control_callback([p = impl.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++p->pings;
  });
  websocket::response_type res;
  bool done = false;
  error_code result;
  impl->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), path, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!RunUntil(impl->ioc, impl->socket(), timeout, [&] { return done; }))
    return common::Error("timeout");
  HttpResponse answer;
  answer.status = static_cast<int>(res.result_int());
  for (const auto& field : res)
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.body = res.body();
  if (result) {
    if (answer.status != 0 && answer.status != 101)
      return common::Error("upgrade refused: " + std::to_string(answer.status));
    return common::Error("handshake: " + result.message());
  }
  std::unique_ptr<WsClient> client(new WsClient(std::move(impl)));
  client->handshake_ = std::move(answer);
  return client;
}

namespace {
// Runs one operation to its end. `start` must begin exactly one operation with the handler it is
// given, whose second parameter has a default so that it fits operations with or without a byte
// count. A time-out closes the socket in RunUntil, so the client is of no further use after it. A
// read left pending may also complete meanwhile; its result waits in the Impl for ReadOne.
template <class Impl, class Start>
common::Status RunOp(Impl& impl, std::chrono::milliseconds timeout, Start start) {
  bool done = false;
  error_code result;
  start([&](error_code ec, std::size_t = 0) {
    result = ec;
    done = true;
  });
  if (!RunUntil(impl.ioc, impl.socket(), timeout, [&] { return done; }))
    return common::Error("timeout");
  if (result) return common::Error(result.message());
  return common::Ok();
}
}  // namespace

common::Status WsClient::SendText(std::string_view text, std::chrono::milliseconds timeout) {
  // The setting stays on the stream, so each send chooses text or binary anew.
  impl_->ws.text(true);
  return RunOp(*impl_, timeout, [&](auto handler) {
    // The buffer only points at the caller's text, which is enough because RunOp doesn't return
    // before the write has ended.
    impl_->ws.async_write(asio::buffer(text.data(), text.size()), handler);
  });
}

common::Status WsClient::SendBinary(std::string_view data, std::chrono::milliseconds timeout) {
  impl_->ws.binary(true);
  return RunOp(*impl_, timeout, [&](auto handler) {
    impl_->ws.async_write(asio::buffer(data.data(), data.size()), handler);
  });
}

common::Status WsClient::SendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  return RunOp(*impl_, timeout, [&](auto handler) {
    // Writes past the WebSocket layer straight to the socket: the caller supplies whole frames,
    // header and mask included.
    asio::async_write(impl_->socket(), asio::buffer(bytes.data(), bytes.size()),
                      [handler](error_code ec, std::size_t) { handler(ec); });
  });
}

common::Status WsClient::SendPing(std::string_view payload, std::chrono::milliseconds timeout) {
  return RunOp(*impl_, timeout, [&](auto handler) {
    // A control frame carries at most 125 bytes of payload, and ping_data holds no more.
    impl_->ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                         [handler](error_code ec) { handler(ec); });
  });
}

common::Status WsClient::Close(std::chrono::milliseconds timeout) {
  common::Status sent = RunOp(*impl_, timeout, [&](auto handler) {
    impl_->ws.async_close(websocket::close_code::normal, [handler](error_code ec) { handler(ec); });
  });
  if (!sent) return sent;
  // Lets a read left over from an earlier call finish; its outcome is ignored because the close
  // has already succeeded.
  if (impl_->readPending) (void)ReadOne(timeout);  // ends with the close
  return common::Ok();
}

// One read at a time; a read that outlives its call's time limit stays
// pending and the next call waits for it.
common::Status WsClient::ReadOne(std::chrono::milliseconds timeout) {
  Impl& impl = *impl_;
  if (!impl.readPending) {
    impl.readPending = true;
    impl.readDone = false;
    // async_read appends to the buffer, so the previous message must go first. This is done only
    // for a new read, as a pending one is still using the buffer.
    impl.buffer.clear();
    // Captures the Impl and no locals, because the handler may run during a later call.
    impl.ws.async_read(impl.buffer, [p = &impl](error_code ec, std::size_t) {
      p->readEc = ec;
      p->readDone = true;
    });
  }
  impl.ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl.readDone && std::chrono::steady_clock::now() < deadline)
    common::RunOneFor(impl.ioc, std::chrono::milliseconds(20));
  // Unlike RunUntil, a time-out here leaves the socket open, so a message that comes later goes to
  // the next call.
  if (!impl.readDone) return common::Error("timeout");
  impl.readPending = false;
  if (impl.readEc) return common::Error(impl.readEc.message());
  return common::Ok();
}

common::Result<std::string> WsClient::ReceiveText(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Skipped messages don't extend the limit: with 1000 ms, a binary message after 300 ms leaves
    // 700. Less than a whole millisecond is cut to 0 and counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Error("timeout");
    common::Status read = ReadOne(left);
    if (!read) {
      // ReadOne's time-out is told apart by its text, so the word must be the same in both places.
      if (read.error().text == "timeout") return read.error();
      // error::closed means a close frame came, so status 1000 gives "closed 1000"; a connection
      // that ended in another way gives "closed 0: " and the reason.
      if (impl_->readEc == websocket::error::closed) {
        int code = static_cast<int>(impl_->ws.reason().code);
        return common::Error("closed " + std::to_string(code == 0 ? 1005 : code));
      }
      return common::Error("closed 0: " + read.error().text);
    }
    if (!impl_->ws.got_text()) continue;
    return beast::buffers_to_string(impl_->buffer.data());
  }
}

// Reads and discards messages until a read fails. The result is the close code, or 0 when the
// connection ended without a close frame; only a time-out is an error.
common::Result<int> WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Error("timeout");
    common::Status read = ReadOne(left);
    if (read) continue;
    if (read.error().text == "timeout") return read.error();
    if (impl_->readEc == websocket::error::closed) {
      int code = static_cast<int>(impl_->ws.reason().code);
      return code == 0 ? 1005 : code;  // 1005: a close frame without status code
    }
    return 0;
  }
}

// Pings are noticed only while a read is being driven, so a test that counts them has to keep
// receiving.
int WsClient::Pings() const {
  return impl_->pings;
}

}  // namespace testsupport
