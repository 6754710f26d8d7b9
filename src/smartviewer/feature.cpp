/*
 * Takes a viewer session from connection to departure. OnConnect attaches the SessionState that
 * later handlers look up, so it has to run before the first message. OnMessage unwraps one
 * envelope and passes its payload to Action, while OnDisconnect clears the session from the shared
 * dataset and then notifies presenters.
 */
#include "smartviewer/feature.hpp"

#include <algorithm>
#include <mutex>

#include "logger/logger.hpp"
#include "smartviewer/connection.hpp"
#include "smartviewer/mask.hpp"
#include "smartviewer/notice.hpp"
#include "smartviewer/session_state.hpp"
#include "smartviewer/websocket_api.hpp"
#include "smartviewer/websocket_declaration.hpp"

namespace smartviewer {

Feature::Feature(Options options) : authDeadline_(options.authDeadline) {
  if (options.transport) context_.transport = std::move(options.transport);
  // Wrapped after the choice above, so the default transport of the context is metered too.
  context_.transport = httpClient::Metered(std::move(context_.transport), "viewer_cgi");
  context_.cgiURL = std::move(options.cgiURL);
}

integratedServer::WebSocketService Feature::WebSocket() const {
  integratedServer::WebSocketService service = WebSocketDeclaration();
  service.authDeadline = authDeadline_;
  service.authTimeoutMessage = *ErrorFrame("AUTH_TIMEOUT");
  return service;
}

void Feature::OnConnect(const integratedServer::SessionPtr& session) {
  session->SetState(std::make_unique<SessionState>());
}

boost::asio::awaitable<void> Feature::OnMessage(const integratedServer::SessionPtr& session,
                                                std::string message) {
  auto decoded = common::json::DecodeObject(message);
  if (!decoded) {
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskedMessage(message),
                   common::http::FormatEndpoint(session->Request().remote));
    co_return;
  }
  auto type = decoded->find("type");
  auto payload = decoded->find("payload");
  // The first test guards the second, since an absent member has no value to read. A frame such as
  // {"type":5,"payload":{}} also stops here.
  if (type == decoded->end() || !type->value().is_string() || payload == decoded->end()) {
    logger::Printf("error", "json parse error(cast type to string): {} remoteAddr: {}",
                   MaskedMessage(message), common::http::FormatEndpoint(session->Request().remote));
    co_return;
  }
  if (!payload->value().is_object()) {
    logger::Print("error", "payload is not object.");
    co_return;
  }
  std::string name(type->value().get_string());
  // The payload and name live in this coroutine's frame, which lasts until the awaited action has
  // finished.
  auto call = Action(context_, session, payload->value().get_object(), name);
  Status result = co_await std::move(call);
  if (!result) logger::Print("info", result.error().text);
}

boost::asio::awaitable<void> Feature::OnDisconnect(const integratedServer::SessionPtr& session) {
  // Runs before the lock below because it takes the registry lock itself, and it supplies the user
  // id for the lookup.
  Removal removal = Delete(*context_.dataset, session);
  {
    smartviewer::Dataset& dataset = *context_.dataset;
    std::unique_lock lock(dataset.Mutex);
    auto entry = dataset.Connections.find(removal.userID);
    if (entry == dataset.Connections.end()) co_return;
    auto& list = entry->second;
    // Only this session goes: from [s1, s2], removing s1 leaves [s2] and the user's entry, and
    // removing s2 then erases the entry.
    if (auto it = std::find(list.begin(), list.end(), session); it != list.end()) list.erase(it);
    if (list.empty()) dataset.Connections.erase(entry);
    if (logger::DetailedWebSocketLog()) {
      if (dataset.Connections.empty()) {
        logger::OutputWebSocketLogf("Nobody is connecting.");
      } else {
        for (const auto& [user, sessions] : dataset.Connections)
          logger::OutputWebSocketLogf("user: [{}] connections: [{}]", user, sessions.size());
      }
    }
  }
  // The lock's scope has ended by now, as ToMeeting locks the same mutex and would deadlock under
  // it.
  if (removal.presenter) co_return;
  Object payload;
  payload["id"] = removal.userID;
  payload["state"] = "leave";
  ToMeeting(*context_.dataset, removal.meetingID, kPresenter,
            "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER", payload);
}

}  // namespace smartviewer
