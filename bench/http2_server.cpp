// Loopback HTTP/2 server for load measurements: serves every request with a
// fixed 1 KiB answer through ServeHttp2, on two threads, for a bounded time.
//   http2_bench_server CERT.pem KEY.pem SECONDS   (prints the port, then serves)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/tls.hpp"
#include "integratedServer/http2_connection.hpp"

namespace asio = boost::asio;

namespace {

// Runs one connection from handshake to close. The socket is owned by this coroutine, while ctx is
// only referenced and must outlive it.
asio::awaitable<void> ServeOne(asio::ip::tcp::socket socket, asio::ssl::context& ctx) {
  constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  // Read before the socket is moved into the stream. With ec, a peer that has already gone yields
  // an empty endpoint instead of an exception.
  auto remote = socket.remote_endpoint(ec);
  integratedServer::TlsStream stream(std::move(socket), ctx);
  auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  // A client that didn't agree on "h2" during the handshake is dropped without an answer.
  if (handshakeError || integratedServer::NegotiatedProtocol(stream) != "h2") co_return;
  integratedServer::Dispatch dispatch =
      [](common::http::Request&) -> asio::awaitable<common::http::Response> {
    co_return common::http::TextResponse(200, std::string(1024, 'x'));
  };
  co_await integratedServer::ServeHttp2(stream, remote, std::move(dispatch));
  stream.next_layer().close(ec);
}

// Gives each connection its own coroutine, so a slow handshake doesn't hold up the next accept.
// The first accept error ends the loop, but connections already spawned go on.
asio::awaitable<void> Accept(asio::ip::tcp::acceptor& acceptor, asio::ssl::context& ctx) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), ServeOne(std::move(socket), ctx), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CERT.pem KEY.pem SECONDS\n", argv[0]);
    return 2;
  }
  auto pair = common::tls::LoadKeyPair(argv[1], argv[2]);
  if (!pair) {
    std::fprintf(stderr, "%s\n", pair.error().text.c_str());
    return 1;
  }
  auto ctx = common::tls::MakeServerContext(*pair);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().text.c_str());
    return 1;
  }
  asio::io_context ioc(2);
  // Port 0 lets the system choose a free port, which is then read back from the acceptor.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered, so without the flush a calling script wouldn't see the port
  // while the server runs.
  std::fflush(stdout);
  asio::co_spawn(ioc, Accept(acceptor, **ctx), asio::detached);
  asio::steady_timer stop(ioc, std::chrono::seconds(std::stoi(argv[3])));
  // Stopping makes run() return on both threads even with connections open. Their suspended
  // coroutines are destroyed with ioc, which is declared after ctx and so goes before it.
  stop.async_wait([&](boost::system::error_code) { ioc.stop(); });
  std::thread other([&] { ioc.run(); });
  ioc.run();
  other.join();
  return 0;
}
