#include "gptcollaboration/feature.hpp"

#include "gptcollaboration/http_api.hpp"
#include "gptcollaboration/websocket_api.hpp"

namespace gptcollaboration {

Feature::Feature(Options options) : authDeadline_(options.authDeadline) {}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  StartAuthTimer(session, authDeadline_);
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

void Feature::SetUpHttpRouter(integratedServer::Router& router,
                              const std::vector<std::string>& allowList) {
  auto allow = std::make_shared<integratedServer::AllowList>(allowList);
  router.Handle("POST", "/gpt-content-send",
                [dataset = dataset_, allow](common::http::Request& request) {
                  return OnReceiveRequestToGPT(dataset, *allow, request);
                });
}

}  // namespace gptcollaboration
