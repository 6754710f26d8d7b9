/*
 * Writes one log line per connect, message and disconnect, each with the feature's name and the
 * peer's endpoint, and never answers or changes the session.
 */
#include "integratedServer/stub_feature.hpp"

#include "common/log.hpp"
#include "integratedServer/access_log.hpp"

namespace integratedServer {

void LoggingFeature::OnConnect(const SessionPtr& session) {
  common::OutputWebSocketLogf("{}: connect from {}", name_,
                              FormatEndpoint(session->Request().remote));
}

// Logs the size only, not the text.
boost::asio::awaitable<void> LoggingFeature::OnMessage(const SessionPtr& session,
                                                       std::string message) {
  common::OutputWebSocketLogf("{}: message of {} bytes from {}", name_, message.size(),
                              FormatEndpoint(session->Request().remote));
  // Makes the function a coroutine; without it no awaitable would be returned.
  co_return;
}

boost::asio::awaitable<void> LoggingFeature::OnDisconnect(const SessionPtr& session) {
  common::OutputWebSocketLogf("{}: disconnect of {}", name_,
                              FormatEndpoint(session->Request().remote));
  co_return;
}

}  // namespace integratedServer
