// The WebSocket hub: its connection settings and the three callbacks every
// session passes through.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "integratedServer/feature_choice.hpp"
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
  Hub(HubSettings settings, const FeatureList& features) : settings_(settings), choice_(features) {}

  const HubSettings& Settings() const { return settings_; }

  // The feature a session belongs to (FeatureChoice), chosen once at its
  // upgrade; null when no feature serves it.
  const SessionFeature* Bind(const common::http::Request& request) const {
    return choice_.Choose(request);
  }

  // The three callbacks of a session, each handed to the feature it is
  // bound to. Connect and Disconnect write "Connected. ..." and
  // "Disconnected. ..." to the "ws" logger first; a session that no feature
  // serves is closed at once. A feature callback that throws is reported on
  // standard error and ends the session (its disconnect callback still
  // runs).
  void Connect(const SessionPtr& session, const SessionFeature* feature);
  static boost::asio::awaitable<void> Message(const SessionPtr& session,
                                              const SessionFeature* feature, std::string message);
  // The feature's OnMessageNow: true when the message was handled at once.
  static bool MessageNow(const SessionPtr& session, const SessionFeature* feature,
                         std::string& message);
  boost::asio::awaitable<void> Disconnect(const SessionPtr& session, const SessionFeature* feature);

  // Sessions between the start of their connect callback and the start of
  // their disconnect callback (leak checks in tests and benchmarks).
  std::size_t SessionCount() const { return live_.load(std::memory_order_relaxed); }

 private:
  HubSettings settings_;
  FeatureChoice choice_;
  std::atomic<std::size_t> live_{0};
};

}  // namespace integratedServer
