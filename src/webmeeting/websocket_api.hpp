// The web meeting's WebSocket messages: the dispatcher and its handlers,
// what they share (the registry, the ICE server list, the diagnostic action
// name, the webhook's transport and URL) and the reply object they build.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "integratedServer/session.hpp"
#include "webmeeting/dataset.hpp"
#include "webmeeting/ice_servers.hpp"
#include "webmeeting/webhook.hpp"
#include "webmeeting/webhook_events.hpp"

namespace webmeeting {

using common::json::Object;
using integratedServer::SessionPtr;

// What the message handlers share.
struct Context {
  std::shared_ptr<Dataset> dataset;
  std::shared_ptr<const IceServerConfig> iceServers;
  std::string diagnosticAction;  // empty: no action is diagnostic
  Transport transport;
  std::string webhookURL;  // where the transport sends the webhook's requests
  // The "connection.destroyed" events on their way to the webhook.
  std::shared_ptr<WebhookEvents> events;
};

// The reply object of a web meeting handler: members written with their
// keys in ascending byte order; a member may hold an already encoded JSON
// text (a fixed record such as the video quality or the ICE server list).
class Reply {
 public:
  Reply() = default;
  // {"reason":<reason>,"type":<type>} (the usual failure reply).
  static Reply Failure(std::string_view reason, std::string_view type);
  static Reply OfType(std::string_view type);

  Reply& Set(std::string key, common::json::Value value);
  Reply& SetRaw(std::string key, std::string json);

  std::string Encode() const;
  bool Has(const std::string& key) const { return members_.count(key) != 0; }

 private:
  struct RawJSON {
    std::string text;
  };
  std::map<std::string, std::variant<common::json::Value, RawJSON>> members_;
};

// What a handler returns: the reply and, on failure, the error.
struct HandlerResult {
  Reply reply;
  std::optional<common::Error> error;
  // The handler has written its reply itself (it had to go out at a
  // particular moment); the dispatcher writes nothing.
  bool replied = false;

  static HandlerResult Replied() { return {Reply{}, std::nullopt, true}; }
  static HandlerResult Ok(Reply reply) { return {std::move(reply), std::nullopt}; }
  static HandlerResult Fail(Reply reply, common::Error error) {
    return {std::move(reply), std::move(error)};
  }
};

// Dispatches one message by its action and writes the reply (the handler's
// object plus "result" "ok" or "ng"); the diagnostic action writes the
// registry dump to the debug log and gets no reply. (The handler of the
// product's "/api" requests is the other Action, in http_api.hpp.)
boost::asio::awaitable<void> Action(const Context& context, const SessionPtr& session,
                                    const Object& message, const std::string& action);

// Writes a handler's reply as Action does (with "result" "ok" or "ng") and
// logs its error.
void Answer(const SessionPtr& session, HandlerResult& result);

// ---- connection lifecycle -------------------------------------------------

// "connect": stops the session's authentication deadline, authenticates
// through the webhook and registers the session. Refused when the deadline
// was not running: it has passed, or "connect" came already.
boost::asio::awaitable<HandlerResult> Connect(const Context& context, const SessionPtr& session,
                                              const Object& message);

// The webhook's authentication answer, or the error reply and error.
struct AuthResult {
  std::optional<Object> answer;
  Reply reply;
  common::Error error;
};
boost::asio::awaitable<AuthResult> Auth(const Context& context, const std::string& connectID,
                                        const std::string& clientID, const std::string& userID,
                                        const std::string& role, const std::string& metadata);

// Registers an authenticated connection, its ids already in its state
// (write lock inside). `registered`,
// when given, runs under that lock once the connection is in the meeting,
// before any later connection can find it (and close it as a replacement).
void SaveConnection(Dataset& dataset, const SessionPtr& session, const std::string& connectID,
                    const std::string& clientID, const std::string& userID, const std::string& role,
                    const std::function<void(const Meeting&)>& registered = {});

// The socket closed: removes the connection, tells the peers with started
// links and queues "connection.destroyed" for the webhook (context.events,
// started on this coroutine's executor when nothing started it before).
// (The product's removal of registry entries is the other Disconnect, in
// http_api.hpp.)
boost::asio::awaitable<void> Disconnect(const Context& context, const SessionPtr& session);

// The object "param"."data" of a message (the error is logged).
common::Result<const Object*> GetDataObject(const Object& message);

// ---- signalling -----------------------------------------------------------

HandlerResult ExchangeWebRTCInfo(const Context& context, const SessionPtr& session,
                                 const Object& message);
// The same relay from the message text read in place, without decoding it:
// "data" goes into the relayed frame mostly copied. nullopt when the message
// is no offer, answer or candidate, or is one for the decoded path (the
// in-place reader refused it); the frame and reply are those of
// ExchangeWebRTCInfo, byte for byte.
std::optional<HandlerResult> RelayInPlace(const Context& context, const SessionPtr& session,
                                          std::string_view text);
HandlerResult GetOfferableClients(const Context& context, const SessionPtr& session,
                                  const Object& message);
HandlerResult WebRTCStarted(const Context& context, const SessionPtr& session,
                            const Object& message);
HandlerResult StopWebRTC(const Context& context, const SessionPtr& session, const Object& message);
HandlerResult RequestVideoQuality(const Context& context, const SessionPtr& session,
                                  const Object& message);
HandlerResult AwaitRequest(const Context& context, const SessionPtr& session,
                           const Object& message);
HandlerResult AwaitResponse(const Context& context, const SessionPtr& session,
                            const Object& message);

}  // namespace webmeeting
