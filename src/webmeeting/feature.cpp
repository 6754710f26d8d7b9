#include "webmeeting/feature.hpp"

#include "config/config.hpp"
#include "logger/logger.hpp"
#include "webmeeting/http_api.hpp"
#include "webmeeting/mask.hpp"
#include "webmeeting/settings.hpp"
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {

Feature::Feature() : Feature(Options{}) {}

Feature::Feature(Options options) : authDeadline_(options.authDeadline) {
  context_.dataset = std::make_shared<webmeeting::Dataset>();
  if (options.iceServers) {
    context_.iceServers = std::move(options.iceServers);
  } else {
    auto iceServers = std::make_shared<IceServerConfig>();
    (void)iceServers->Load();
    context_.iceServers = std::move(iceServers);
  }
  context_.diagnosticAction =
      options.diagnosticAction ? *options.diagnosticAction : config::Get(kNodeDiagnosticAction);
  context_.transport = options.transport ? std::move(options.transport) : DefaultTransport();
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  StartAuthTimer(context_, session, authDeadline_);
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  // Offers, answers and candidates, the bulk of the traffic, are relayed
  // from the text without decoding it.
  if (auto relayed = RelayInPlace(context_, session, message)) {
    Answer(session, *relayed);
    co_return;
  }
  auto parsed = common::json::DecodeObject(message);
  if (!parsed) {
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskSecrets(message),
                   common::http::FormatEndpoint(session->Request().remote));
    session->Write(std::string(R"({"reason":"DATA_INVALID","result":"ng"})"));
    co_return;
  }
  auto action = parsed->find("action");
  if (action == parsed->end() || !action->value().is_string()) {
    logger::Print("error", "action is not present.");
    co_return;
  }
  std::string name(action->value().get_string());
  co_await Action(context_, session, *parsed, name);
}

bool Feature::OnMessageNow(const integratedServer::SessionPtr& session, std::string& message) {
  auto relayed = RelayInPlace(context_, session, message);
  if (!relayed) return false;
  Answer(session, *relayed);
  return true;
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  co_await Disconnect(context_, session);
}

integratedServer::WebSocketService Feature::WebSocket() const {
  return {.routes = {{.path = "/signaling", .subprotocol = "echo-protocol"}},
          .offeredProtocol = "echo-protocol"};
}

std::vector<integratedServer::HttpRoute> Feature::HttpRoutes() {
  auto handler = [dataset = context_.dataset](common::http::Request& request) {
    return Action(dataset, request);
  };
  return {{.methods = {"GET", "POST"}, .path = "/api", .handler = handler, .allowListed = true}};
}

}  // namespace webmeeting
