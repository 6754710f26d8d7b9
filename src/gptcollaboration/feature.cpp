/*
 * Connects the server's feature interface to the functions that do the work. The constructor
 * builds the registry, the relay task counter and the relay's settings, which the handlers share
 * through shared pointers. WebSocket events go straight to the registry functions, while HTTP
 * requests start relay tasks whose notices come back to the registry's sessions.
 */
#include "gptcollaboration/feature.hpp"

#include "gptcollaboration/http_api.hpp"
#include "gptcollaboration/notice.hpp"
#include "gptcollaboration/websocket_api.hpp"
#include "gptcollaboration/websocket_declaration.hpp"

namespace gptcollaboration {

// The strings and transports are moved out of options, but peers is copied, because the
// constructor body still reads it.
Feature::Feature(Options options)
    : authDeadline_(options.authDeadline),
      relayTasks_(std::make_shared<RelayTasks>(options.maxRelayTasks)),
      relay_(std::make_shared<const Relay>(Relay{
          .gpt = httpClient::Metered(
              options.gpt ? std::move(options.gpt) : httpClient::GptTransport(nullptr), "chatgpt"),
          .cgi = httpClient::Metered(
              options.cgi ? std::move(options.cgi) : httpClient::CgiTransport(nullptr),
              "gptlink_cgi"),
          .webhookURL = std::move(options.webhookURL),
          .azureDomain = std::move(options.azureDomain),
          .peers = options.peers})) {
  // The callback holds the registry itself and not this Feature, so it doesn't depend on the
  // Feature's lifetime.
  if (options.peers)
    options.peers->Subscribe(
        std::string(kNoticeTopic), [dataset = dataset_](std::string_view payload) {
          // RequestToGPT publishes the session's digest, a newline and the notice as JSON. The
          // first newline is the split, and a payload without one is dropped.
          auto newline = payload.find('\n');
          if (newline == std::string_view::npos) return;
          ToSessionDigest(*dataset, payload.substr(0, newline),
                          integratedServer::MakeMessage(std::string(payload.substr(newline + 1))));
        });
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  gptcollaboration::OnConnect(session);
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  OnMessageText(*dataset_, session, message);
  co_return;
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  Disconnect(*dataset_, session);
  co_return;
}

integratedServer::WebSocketService Feature::WebSocket() const {
  integratedServer::WebSocketService service = WebSocketDeclaration();
  service.authDeadline = authDeadline_;
  service.authTimeoutMessage = "AUTH_TIMEOUT";
  return service;
}

std::vector<integratedServer::HttpRoute> Feature::HttpRoutes() {
  // The handler owns shared references for the same reason: a relay task can outlast the request
  // that started it.
  auto handler = [dataset = dataset_, tasks = relayTasks_,
                  relay = relay_](common::http::Request& request) {
    return OnReceiveRequestToGPT(dataset, tasks, relay, request);
  };
  return {
      {.methods = {"POST"}, .path = "/gpt-content-send", .handler = handler, .allowListed = true}};
}

}  // namespace gptcollaboration
