// The listener: accepts TCP connections on one port and serves each one on
// a strand of its own: plain HTTP/1.1, or TLS with HTTP/2 or HTTP/1.1 by
// ALPN. WebSocket upgrades arrive over HTTP/1.1 and become sessions of the
// hub named in `HttpService`.
//
//   Listener listener(context, service, tls, grace);
//   common::Status opened = listener.Open(address, port);  // bind + listen
//   listener.Start();          // accept loops on the context's threads
//   ... context.run() ...
//   listener.UseTls(context);  // any thread: later handshakes use it
//   listener.Close();          // any thread: stop accepting, close every
//                              // connection, stop the context when they
//                              // are gone (or after the grace)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/http2_connection.hpp"

namespace integratedServer {

class Listener {
 public:
  // `tls` null: plain HTTP. The context is shared by the connections
  // accepted while it is in use. Close waits up to `grace` for connections
  // to end.
  Listener(boost::asio::io_context& context, const HttpService& service,
           std::shared_ptr<boost::asio::ssl::context> tls,
           std::chrono::steady_clock::duration grace);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `port` of `address`; empty: every local address,
  // IPv6 and IPv4 on one socket (IPv4 alone where IPv6 is missing).
  common::Status Open(const std::string& address, unsigned short port);
  unsigned short Port() const;

  // Starts the accept loops. A failure of accepting that is not passing
  // (out of descriptors and the like are retried) closes the listener with
  // that failure.
  void Start();

  // Any thread, once: stops accepting, closes every connection and stops
  // the context when all connections have ended or the grace has passed.
  void Close(std::optional<common::Error> failure = std::nullopt);

  // Frees the port; only once no thread runs the context.
  void ReleasePort() { acceptors_.clear(); }

  // Any thread: connections accepted from now on shake hands with `tls`
  // (a renewed certificate); those open keep the context they started
  // with. Only for a listener that serves TLS: a null context, or one for
  // a plain listener, is ignored.
  void UseTls(std::shared_ptr<boost::asio::ssl::context> tls);

  // What ended serving: empty after a Close without failure.
  std::optional<common::Error> Failure() const;

 private:
  struct ConnectionHandle;
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor);
  boost::asio::awaitable<void> Connection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket& socket,
                                        boost::asio::ip::tcp::endpoint remote,
                                        ConnectionHandle& handle,
                                        std::shared_ptr<boost::asio::ssl::context> tls);
  boost::asio::awaitable<void> Drain();

  boost::asio::io_context& context_;
  const HttpService& service_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // guarded by mutex_
  std::chrono::steady_clock::duration grace_;
  Dispatch dispatch_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;

  mutable std::mutex mutex_;  // guards tls_, connections_, failure_, closing_
  std::unordered_set<std::shared_ptr<ConnectionHandle>> connections_;
  std::optional<common::Error> failure_;
  bool closing_ = false;
};

}  // namespace integratedServer
