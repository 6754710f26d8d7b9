#include "smartviewer/feature.hpp"

#include "smartviewer/notice.hpp"
#include "smartviewer/smartviewer.hpp"
#include "smartviewer/websocket_declaration.hpp"

namespace smartviewer {

Feature::Feature(Options options) : authDeadline_(options.authDeadline) {
  if (options.transport) context_.transport = std::move(options.transport);
}

integratedServer::WebSocketService Feature::WebSocket() const {
  integratedServer::WebSocketService service = WebSocketDeclaration();
  service.authDeadline = authDeadline_;
  service.authTimeoutMessage = *ErrorFrame("AUTH_TIMEOUT");
  return service;
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  smartviewer::OnConnect(session);
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  co_await smartviewer::OnMessage(context_, session, std::move(message));
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  co_await smartviewer::OnDisconnect(context_, session);
}

}  // namespace smartviewer
