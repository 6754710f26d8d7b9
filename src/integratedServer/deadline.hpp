// A time limit on one phase of a connection (reading a request head, a TLS
// handshake, waiting for the next request): when it passes, the socket is
// closed, which ends whatever operation is pending on it with an error.
//
//   Deadline deadline(socket);          // on the socket's strand
//   deadline.Start(std::chrono::seconds(30), TimeLimit::kRequestHead);
//   co_await read(...);                 // fails once the socket is closed
//   deadline.Stop();
//
// Start, Stop and the destructor run on the connection's strand, the same
// one the timer completes on, so a stopped deadline never closes the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "integratedServer/server_metrics.hpp"

namespace integratedServer {

class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // (Re)arms the limit `after` from now; a previous limit no longer counts.
  // A limit that passes is counted as `limit` (TimeLimitPassed).
  void Start(std::chrono::steady_clock::duration after, TimeLimit limit);
  // Disarms the limit.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace integratedServer
