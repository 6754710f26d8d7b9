// The WebSocket hub: its connection settings, the set of live sessions and
// the three callbacks every session passes through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "integratedServer/session.hpp"

namespace integratedServer {

struct HubSettings {
  // A ping with empty payload this often.
  std::chrono::steady_clock::duration pingPeriod = std::chrono::seconds(54);
  // The read time limit: from the upgrade, renewed by each pong.
  std::chrono::steady_clock::duration pongWait = std::chrono::seconds(60);
  // Each write must finish within this, or the writer stops.
  std::chrono::steady_clock::duration writeWait = std::chrono::seconds(10);
  // The largest incoming message; a larger one closes with 1009.
  std::size_t maxMessageSize = 51200;
  // Outgoing messages queued per session; more are dropped.
  std::size_t messageBufferSize = 256;
  // Incoming text messages waiting for the handler; reading pauses while full.
  std::size_t inboundQueueSize = 8;
  // Send every frame waiting in the queue with one gather write (true), or
  // one write per frame (for comparison in benchmarks).
  bool batchWrites = true;
};

class Hub {
 public:
  using ConnectCallback = std::function<void(const SessionPtr&)>;
  using MessageCallback =
      std::function<boost::asio::awaitable<void>(const SessionPtr&, std::string)>;
  using DisconnectCallback = std::function<boost::asio::awaitable<void>(const SessionPtr&)>;

  explicit Hub(HubSettings settings) : settings_(settings) {}

  const HubSettings& settings() const { return settings_; }

  void HandleConnect(ConnectCallback c) { onConnect_ = std::move(c); }
  void HandleMessage(MessageCallback c) { onMessage_ = std::move(c); }
  void HandleDisconnect(DisconnectCallback c) { onDisconnect_ = std::move(c); }

  // Called by sessions; a callback that throws is reported on standard
  // error and ends the session (its disconnect callback still runs).
  void Connect(const SessionPtr& session);
  boost::asio::awaitable<void> Message(const SessionPtr& session, std::string message);
  boost::asio::awaitable<void> Disconnect(const SessionPtr& session);

  void Register(const SessionPtr& session);
  void Unregister(const SessionPtr& session);
  std::size_t SessionCount() const;

 private:
  HubSettings settings_;
  ConnectCallback onConnect_;
  MessageCallback onMessage_;
  DisconnectCallback onDisconnect_;
  mutable std::mutex mutex_;
  std::set<SessionPtr> sessions_;
};

}  // namespace integratedServer
