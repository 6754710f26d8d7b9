// GPT collaboration as the integrated server sees it: sessions that offer
// the subprotocol "gpt-collaboration-protocol" and the route POST
// "/gpt-content-send". A thin adapter over the feature's own functions
// (websocket_api, http_api).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gptcollaboration/dataset.hpp"
#include "gptcollaboration/http_api.hpp"
#include "integratedServer/feature.hpp"

namespace gptcollaboration {

struct Options {
  // Time a new connection has to send "connect".
  std::chrono::steady_clock::duration authDeadline = std::chrono::seconds(5);
  // Chat requests relayed at once; one more is answered 503. Far more than
  // a product's users keep waiting at one time, few enough that stalled
  // peers can't make them eat the memory.
  std::size_t maxRelayTasks = 256;
  // The ways to the ChatGPT endpoint (the ChatGPT client) and to the GPT
  // link CGI (the CGI client); empty: none, every call fails as without
  // that client.
  httpClient::Transport gpt;
  httpClient::Transport cgi;
  // The webhook's URL (nodeWebhookURL), beside which the GPT link CGI lies;
  // empty: the reply URL of each request.
  std::string webhookURL;
  // The domain of the Azure OpenAI service (gptAzureDomain); empty: none.
  std::string azureDomain;
  // The other nodes of a cluster (docs/cluster.md): a chat request's
  // notice reaches the session's pages on every node. None: this process
  // alone.
  std::shared_ptr<integratedServer::Peers> peers;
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
  // "/gpt-collaboration", access-logged when the connection ends. A session
  // that has not sent "connect" within Options::authDeadline gets
  // "AUTH_TIMEOUT" and is closed.
  integratedServer::WebSocketService WebSocket() const override;
  // POST "/gpt-content-send", behind the allow-list.
  std::vector<integratedServer::HttpRoute> HttpRoutes() override;

  // The registry (tests read it under its lock).
  Dataset& Registry() { return *dataset_; }
  // Relay tasks running now.
  std::size_t RelayTasksInFlight() const { return relayTasks_->InFlight(); }

 private:
  std::shared_ptr<Dataset> dataset_ = std::make_shared<Dataset>();
  std::chrono::steady_clock::duration authDeadline_;
  std::shared_ptr<RelayTasks> relayTasks_;
  std::shared_ptr<const Relay> relay_;
};

}  // namespace gptcollaboration
