// The web meeting feature as the integrated server sees it: sessions that
// offer the subprotocol "echo-protocol" and the "/api" routes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "integratedServer/feature.hpp"
#include "metrics/metrics.hpp"
#include "webmeeting/dataset.hpp"
#include "webmeeting/ice_servers.hpp"
#include "webmeeting/webhook.hpp"
#include "webmeeting/webhook_events.hpp"
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {

struct Options {
  // Time a new connection has to send "connect".
  std::chrono::steady_clock::duration authDeadline = std::chrono::seconds(5);
  // The ICE server list (start-up loads it: IceServerConfig::Load);
  // nullptr: IceServerConfig's first list, one entry without any server.
  std::shared_ptr<const IceServerConfig> iceServers;
  // The diagnostic action name (nodeDiagnosticAction); empty: no action
  // is diagnostic.
  std::string diagnosticAction;
  // The webhook's URL (nodeWebhookURL).
  std::string webhookURL;
  // The way to the product's web server (the CGI client); empty: none,
  // every call fails as without a CGI client.
  Transport transport;
  // The delivery of "connection.destroyed" to the webhook: queue bound,
  // time limits, the journal in the log directory.
  EventOptions events;
  // Where the events are sent from (the server's io_context); empty: from
  // the executor of the first session that ends.
  boost::asio::any_io_executor executor;
};

class Feature : public integratedServer::Feature {
 public:
  Feature() : Feature(Options{}) {}
  explicit Feature(Options options);

  void OnConnect(const integratedServer::SessionPtr& session) override;
  boost::asio::awaitable<void> OnMessage(const integratedServer::SessionPtr& session,
                                         std::string message) override;
  // Offers, answers and candidates are relayed at once, from the text and
  // without a coroutine; OnMessage decodes the rest (the server calls it
  // only for a message that OnMessageNow declined).
  bool OnMessageNow(const integratedServer::SessionPtr& session, std::string& message) override;
  // Queues "connection.destroyed" for a session that authenticated with
  // "event_metadata", or never authenticated.
  boost::asio::awaitable<void> OnDisconnect(const integratedServer::SessionPtr& session) override;
  // Waits until the events queued for the webhook are answered, or the
  // deadline; those left stay in the journal for the next start.
  boost::asio::awaitable<void> OnStop(std::chrono::steady_clock::time_point deadline) override;
  // Sessions that offer "echo-protocol"; the upgrade path "/signaling". A
  // session that has not sent "connect" within Options::authDeadline gets
  // "AUTH_TIMEOUT" and is closed.
  integratedServer::WebSocketService WebSocket() const override;
  // GET and POST "/api", behind the allow-list.
  std::vector<integratedServer::HttpRoute> HttpRoutes() override;

  // The registry (tests and the diagnostic dump read it under its lock).
  webmeeting::Dataset& Dataset() { return *context_.dataset; }
  const IceServerConfig& IceServers() const { return *context_.iceServers; }
  // The counts of the webhook events' delivery.
  WebhookEvents::Stats EventStats() const { return context_.events->Snapshot(); }

 private:
  Context context_;
  std::chrono::steady_clock::duration authDeadline_;
  // The registry's meetings and connections and the events owed to the
  // webhook, read when the metrics are.
  metrics::Reading meetings_, users_, eventsOwed_;
};

}  // namespace webmeeting
