// GPT collaboration as the integrated server sees it: sessions that offer
// the subprotocol "gpt-collaboration-protocol" and the route POST
// "/gpt-content-send". A thin adapter over the feature's own functions
// (websocket_api, http_api).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gptcollaboration/dataset.hpp"
#include "integratedServer/feature.hpp"

namespace gptcollaboration {

struct Options {
  // Time a new connection has to send "connect".
  std::chrono::steady_clock::duration authDeadline = std::chrono::seconds(5);
};

class Feature : public integratedServer::Feature {
 public:
  Feature() : Feature(Options{}) {}
  explicit Feature(Options options);

  void OnConnect(const integratedServer::SessionPtr& session) override;
  boost::asio::awaitable<void> OnMessage(const integratedServer::SessionPtr& session,
                                         std::string message) override;
  boost::asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr& session) override;
  // Sessions that offer "gpt-collaboration-protocol"; the upgrade path
  // "/gpt-collaboration", access-logged when the connection ends.
  integratedServer::WebSocketService WebSocket() const override;
  // POST "/gpt-content-send", behind the allow-list.
  std::vector<integratedServer::HttpRoute> HttpRoutes() override;

  // The registry (tests read it under its lock).
  Dataset& Registry() { return *dataset_; }

 private:
  std::shared_ptr<Dataset> dataset_ = std::make_shared<Dataset>();
  std::chrono::steady_clock::duration authDeadline_;
};

}  // namespace gptcollaboration
