// The listener: accepts TCP connections on one port and serves each one on
// a strand of its own: plain HTTP/1.1, or TLS with HTTP/2 or HTTP/1.1 by
// ALPN. WebSocket upgrades arrive over HTTP/1.1 and become sessions of the
// hub named in `HttpService`.
//
//   Listener listener(context, service, tls, onFailure);
//   common::Status opened = listener.Open(address, port);  // bind + listen
//   listener.Start();          // accept loops on the context's threads
//   ... context.run() ...
//   listener.UseTls(context);  // any thread: later handshakes use it
//   listener.Drain(windowEnd); // any thread: stop accepting; connections
//                              // finish what they do, WebSocket sessions
//                              // close with 1001 spread over the window
//   ... until ConnectionCount() is 0, or the time is up:
//   listener.Force();          // close what is still open
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "integratedServer/connection_stop.hpp"
#include "integratedServer/http1_connection.hpp"
#include "integratedServer/http2_connection.hpp"

namespace integratedServer {

class Listener {
 public:
  using Clock = std::chrono::steady_clock;

  // `tls` null: plain HTTP. The context is shared by the connections
  // accepted while it is in use (UseTls). `onFailure` hears (once, from a
  // thread of the context) that accepting failed for good: serving can't
  // go on.
  Listener(boost::asio::io_context& context, const HttpService& service,
           std::shared_ptr<boost::asio::ssl::context> tls,
           std::function<void(common::Error)> onFailure);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `port` of `address`; empty: every local address,
  // IPv6 and IPv4 on one socket (IPv4 alone where IPv6 is missing).
  common::Status Open(const std::string& address, unsigned short port);
  unsigned short Port() const;

  // Starts the accept loops. A failure of accepting that is not passing
  // (out of descriptors and the like are retried) stops them and goes to
  // `onFailure`.
  void Start();

  // What a drain found: the WebSocket sessions and the other connections.
  struct DrainCount {
    std::size_t sessions = 0;
    std::size_t others = 0;
  };
  // Any thread; once (later calls find nothing): stops accepting and tells
  // every connection to drain (ConnectionStop). The WebSocket sessions get
  // their close points spread evenly over now .. `windowEnd`, in no
  // particular order; the other connections drain at once.
  DrainCount Drain(Clock::time_point windowEnd);
  // Any thread, after Drain: every connection still open is closed now.
  // Returns how many there were.
  std::size_t Force();
  // The connections being served (any thread).
  std::size_t ConnectionCount() const;

  // Frees the port; only once no thread runs the context.
  void ReleasePort() { acceptors_.clear(); }

  // Any thread: connections accepted from now on shake hands with `tls`
  // (a renewed certificate); those open keep the context they started
  // with. Only for a listener that serves TLS: a null context, or one for
  // a plain listener, is ignored.
  void UseTls(std::shared_ptr<boost::asio::ssl::context> tls);

 private:
  struct ConnectionHandle;
  boost::asio::awaitable<void> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor);
  boost::asio::awaitable<void> Connection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket& socket,
                                        boost::asio::ip::tcp::endpoint remote,
                                        ConnectionHandle& handle,
                                        std::shared_ptr<boost::asio::ssl::context> tls);
  // Stops accepting (once); true for the call that did.
  bool StopAccepting();

  boost::asio::io_context& context_;
  const HttpService& service_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // guarded by mutex_
  std::function<void(common::Error)> onFailure_;
  Dispatch dispatch_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;

  mutable std::mutex mutex_;  // guards tls_, connections_, closing_, drained_
  std::unordered_set<std::shared_ptr<ConnectionHandle>> connections_;
  bool closing_ = false;  // accepting has stopped: a new connection is closed at once
  bool drained_ = false;  // Drain has told the connections
};

}  // namespace integratedServer
