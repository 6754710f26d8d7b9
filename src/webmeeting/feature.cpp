/*
 * Connects the web meeting to the integrated server. The constructor builds the shared context
 * (registry, ICE servers, transport, webhook events) and registers three gauges that read it on
 * demand. A message goes first to OnMessageNow, which relays what it can straight from the text;
 * what it declines is decoded in OnMessage and dispatched by its "action". The HTTP route works on
 * the same registry.
 */
#include "webmeeting/feature.hpp"

#include <shared_mutex>

#include "logger/logger.hpp"
#include "webmeeting/http_api.hpp"
#include "webmeeting/mask.hpp"
#include "webmeeting/session_state.hpp"
#include "webmeeting/websocket_api.hpp"
#include "webmeeting/websocket_declaration.hpp"

namespace webmeeting {

Feature::Feature(Options options) : authDeadline_(options.authDeadline) {
  context_.dataset = std::make_shared<webmeeting::Dataset>();
  // A missing list is replaced by a default one, so IceServers() can dereference the pointer
  // without a check.
  context_.iceServers = options.iceServers ? std::move(options.iceServers)
                                           : std::make_shared<const IceServerConfig>();
  context_.diagnosticAction = std::move(options.diagnosticAction);
  // Metered wraps the fallback as well, so webhook calls pass through it with or without a
  // configured transport.
  context_.transport = httpClient::Metered(
      options.transport ? std::move(options.transport) : httpClient::CgiTransport(nullptr),
      "webhook");
  context_.webhookURL = std::move(options.webhookURL);
  // Must follow the two assignments above, because the events are given the transport and the URL
  // here.
  context_.events =
      WebhookEvents::Make(std::move(options.events), context_.transport, context_.webhookURL);
  if (options.executor) context_.events->Start(options.executor);
  // Makes a reader for either map, chosen by member pointer; it is a template because the two maps
  // differ in type. The reader shares ownership of the registry and takes the read lock for each
  // reading.
  auto count = [dataset = context_.dataset]<class Map>(Map webmeeting::Dataset::*map) {
    return [dataset, map] {
      std::shared_lock lock(dataset->Mutex);
      return static_cast<double>(((*dataset).*map).size());
    };
  };
  meetings_ = metrics::Declare<metrics::ScrapedGauge>("tidewire_webmeeting_meetings",
                                                      "Web meetings that have members now.")
                  .With({})
                  .Read(count(&webmeeting::Dataset::Meetings));
  users_ = metrics::Declare<metrics::ScrapedGauge>(
               "tidewire_webmeeting_users",
               "Connections registered in web meetings now (pages that sent connect).")
               .With({})
               .Read(count(&webmeeting::Dataset::Connections));
  eventsOwed_ = metrics::Declare<metrics::ScrapedGauge>(
                    "tidewire_webhook_events_owed",
                    "\"connection.destroyed\" events queued, in flight or waiting to retry now "
                    "(kept in the journal until answered).")
                    .With({})
                    .Read([events = context_.events] {
                      return static_cast<double>(events->Snapshot().owed);
                    });
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  // Attached at connect time because later code, such as the dump, fetches it with
  // SessionState::Of.
  session->SetState(std::make_unique<SessionState>());
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  // OnMessageNow has relayed what it could from the text; the rest is
  // decoded.
  auto parsed = common::json::DecodeObject(message);
  if (!parsed) {
    // The text is logged through MaskSecrets, since a message that fails to parse can still
    // contain secrets.
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskSecrets(message),
                   common::http::FormatEndpoint(session->Request().remote));
    session->Write(std::string(R"({"reason":"DATA_INVALID","result":"ng"})"));
    co_return;
  }
  auto action = parsed->find("action");
  // Valid JSON without a text "action" is only logged; unlike a parse error, it gets no reply.
  if (action == parsed->end() || !action->value().is_string()) {
    logger::Print("error", "action is not present.");
    co_return;
  }
  std::string name(action->value().get_string());
  co_await Action(context_, session, *parsed, name);
}

bool Feature::OnMessageNow(const integratedServer::SessionPtr& session, std::string& message) {
  auto relayed = RelayInPlace(context_, session, message);
  // False makes the server pass the message on to OnMessage.
  if (!relayed) return false;
  Answer(session, *relayed);
  return true;
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  co_await Disconnect(context_, session);
}

boost::asio::awaitable<void> Feature::OnStop(std::chrono::steady_clock::time_point deadline) {
  co_await context_.events->Drain(deadline);
}

integratedServer::WebSocketService Feature::WebSocket() const {
  // The declaration supplies the fixed part of the service; the deadline comes from this object's
  // options.
  integratedServer::WebSocketService service = WebSocketDeclaration();
  service.authDeadline = authDeadline_;
  service.authTimeoutMessage = "AUTH_TIMEOUT";
  return service;
}

std::vector<integratedServer::HttpRoute> Feature::HttpRoutes() {
  // Holds the registry by shared pointer and not through this, so the handler keeps it alive for
  // as long as the route exists.
  auto handler = [dataset = context_.dataset](common::http::Request& request) {
    return Action(dataset, request);
  };
  return {{.methods = {"GET", "POST"}, .path = "/api", .handler = handler, .allowListed = true}};
}

}  // namespace webmeeting
