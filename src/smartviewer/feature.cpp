#include "smartviewer/feature.hpp"

#include "smartviewer/smartviewer.hpp"

namespace smartviewer {

Feature::Feature(Options options) {
  context_.authDeadline = options.authDeadline;
  if (options.transport) context_.transport = std::move(options.transport);
  context_.cgiURL = std::move(options.cgiURL);
}

integratedServer::WebSocketService Feature::WebSocket() const {
  return {
      .routes = {{.path = "/svwr", .subprotocol = {}}}, .offeredProtocol = {}, .fallback = true};
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  smartviewer::OnConnect(context_, session);
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  co_await smartviewer::OnMessage(context_, session, std::move(message));
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  co_await smartviewer::OnDisconnect(context_, session);
}

}  // namespace smartviewer
