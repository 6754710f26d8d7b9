/*
 * Accepts loopback connections in one coroutine and starts a handler coroutine for each. The
 * constructor listens and starts the threads, so connections can arrive before it returns. The
 * destructor stops the io_context and joins the threads.
 */
#include "loopback_server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support {

namespace asio = boost::asio;
using asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler, int threads) : handler_(std::move(handler)) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Port 0 let the system choose, so the real number is known only after the bind.
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the threads start: run() returns at once when an io_context has no work, and
  // the pending accept keeps it busy from then on.
  asio::co_spawn(io_, Accept(), asio::detached);
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  // Makes run() return even while connections wait, so the joins do not depend on clients
  // finishing.
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string LoopbackServer::Url(const std::string& path, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

asio::awaitable<void> LoopbackServer::Accept() {
  for (;;) {
    // The new socket gets its own strand, and its handler is spawned there, so one connection's
    // steps never run concurrently although several threads may serve the io_context.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    int id = ++connections_;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handler_(std::move(socket), id), asio::detached);
  }
}

}  // namespace support
