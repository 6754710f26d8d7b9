// What one connection does when the server stops. The listener keeps one
// per connection; whichever protocol serves the connection at the moment
// (HTTP/1.1 requests, a WebSocket session, HTTP/2) says what the stop means
// to it, for as long as it serves:
//
//   ConnectionStop::Scope scope(stop, {.drain = ..., .force = ...});
//   if (IsStopping(stop)) ...   // the stop began before the scope did
//
// A stop comes in two steps. Drain: finish what is in progress and take
// nothing new (an idle HTTP/1.1 connection closes, HTTP/2 says GOAWAY, a
// WebSocket session closes with 1001 at `closeAt`, its point of the drain
// window). Force, when the time is up: close the socket, whatever is still
// going on. While no protocol has a scope (the TLS handshake, between an
// upgrade and its session) both steps close the socket.
//
// Everything here runs on the connection's strand, except that the
// listener reads IsWebSocket from its own thread to spread the sessions'
// closes over the window.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

namespace integratedServer {

class ConnectionStop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Actions {
    std::function<void(Clock::time_point closeAt)> drain;
    std::function<void()> force;
  };

  // `closeSocket`: both steps while no protocol says otherwise.
  explicit ConnectionStop(std::function<void()> closeSocket)
      : closeSocket_(std::move(closeSocket)) {}
  ConnectionStop(const ConnectionStop&) = delete;
  ConnectionStop& operator=(const ConnectionStop&) = delete;

  // The protocol's actions while it serves the connection.
  class Scope {
   public:
    Scope(ConnectionStop* stop, Actions actions) : stop_(stop) {
      if (stop_) previous_ = std::exchange(stop_->actions_, std::move(actions));
    }
    ~Scope() {
      if (stop_) stop_->actions_ = std::move(previous_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ConnectionStop* stop_;
    Actions previous_;
  };

  // The stop has begun (Drain has come).
  bool Stopping() const { return stopping_; }
  // A WebSocket session's point of the window (valid once Stopping).
  Clock::time_point CloseAt() const { return closeAt_; }

  // The connection is a WebSocket session now; the listener spreads the
  // closes of such connections over the drain window.
  void MarkWebSocket() { webSocket_.store(true, std::memory_order_relaxed); }
  bool IsWebSocket() const { return webSocket_.load(std::memory_order_relaxed); }

  // The listener: the two steps, once each.
  void Drain(Clock::time_point closeAt) {
    if (stopping_) return;
    stopping_ = true;
    closeAt_ = closeAt;
    if (actions_.drain)
      actions_.drain(closeAt);
    else
      closeSocket_();
  }
  void Force() {
    stopping_ = true;
    if (actions_.force)
      actions_.force();
    else
      closeSocket_();
  }

 private:
  std::function<void()> closeSocket_;
  Actions actions_;
  bool stopping_ = false;
  Clock::time_point closeAt_{};
  std::atomic<bool> webSocket_{false};
};

// For protocols that may run without a listener (tests, benchmarks): a
// null stop never stops.
inline bool IsStopping(const ConnectionStop* stop) {
  return stop != nullptr && stop->Stopping();
}

}  // namespace integratedServer
