/*
 * Hands a WebSocket session's events to the feature bound to it and keeps the number of live
 * sessions. Connect adds one and Disconnect takes one off, whether or not a feature is bound, so
 * the two must be called in pairs or SessionCount drifts.
 */
#include "integratedServer/hub.hpp"

#include "logger/logger.hpp"

namespace integratedServer {

void Hub::Connect(const SessionPtr& session, const SessionFeature* feature) {
  live_.fetch_add(1, std::memory_order_relaxed);
  const auto& request = session->Request();
  auto agent = request.headers.Find("User-Agent");
  logger::Printf("ws", "Connected. RemoteAddr: [{}], UserAgent: [{}]",
                 common::http::FormatEndpoint(request.remote),
                 agent ? std::string(*agent) : "unknown");
  if (feature)
    feature->feature->OnConnect(session);
  else
    session->Close();
}

boost::asio::awaitable<void> Hub::Message(const SessionPtr& session, const SessionFeature* feature,
                                          std::string message) {
  if (feature) co_await feature->feature->OnMessage(session, std::move(message));
}

bool Hub::MessageNow(const SessionPtr& session, const SessionFeature* feature,
                     std::string& message) {
  // A null feature gives false, the same answer as a message not handled at once.
  return feature && feature->feature->OnMessageNow(session, message);
}

boost::asio::awaitable<void> Hub::Disconnect(const SessionPtr& session,
                                             const SessionFeature* feature) {
  // Counted off before the await, so a slow OnDisconnect no longer shows.
  live_.fetch_sub(1, std::memory_order_relaxed);
  logger::Printf("ws", "Disconnected. RemoteAddr: [{}]",
                 common::http::FormatEndpoint(session->Request().remote));
  if (feature) co_await feature->feature->OnDisconnect(session);
}

}  // namespace integratedServer
