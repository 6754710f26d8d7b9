// The listening half shared by the loopback stand-ins: binds 127.0.0.1 on
// an ephemeral port, accepts on its own io_context threads and hands each
// connection, numbered 1, 2, ... in accept order, to the stand-in's
// handler on a strand of its own. The destructor closes the listener,
// stops the threads and joins them; connections still open are dropped.
//
// Declare the LoopbackServer after the state its handler uses, so that it
// stops before that state goes away.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace support {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Serves one connection; runs on the connection's strand.
  using Handler = std::function<boost::asio::awaitable<void>(Socket socket, int connection)>;

  explicit LoopbackServer(Handler handler, int threads = 1);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short Port() const { return port_; }
  // "<scheme>://127.0.0.1:<port><path>"
  std::string Url(const std::string& path, const std::string& scheme = "http") const;
  int Connections() const { return connections_; }  // accepted so far

 private:
  boost::asio::awaitable<void> Accept();

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

}  // namespace support
