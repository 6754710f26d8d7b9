// The web meeting's WebSocket messages: the dispatcher and its handlers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "integratedServer/session.hpp"
#include "webmeeting/websocketAPI/context.hpp"
#include "webmeeting/websocketAPI/reply.hpp"

namespace webmeeting::websocketAPI {

using common::json::Object;
using integratedServer::SessionPtr;

// Dispatches one message by its action and writes the reply (the handler's
// object plus "result" "ok" or "ng"); the diagnostic action writes the
// registry dump to the debug log and gets no reply.
boost::asio::awaitable<void> Action(const Context& context, const SessionPtr& session,
                                    const Object& message, const std::string& action);

// Writes a handler's reply as Action does (with "result" "ok" or "ng") and
// logs its error.
void Answer(const SessionPtr& session, HandlerResult& result);

// ---- connection lifecycle -------------------------------------------------

// Starts the authentication deadline: when it passes before "connect",
// "AUTH_TIMEOUT" is written and the session closed.
void StartAuthTimer(const Context& context, const SessionPtr& session,
                    std::chrono::steady_clock::duration deadline);
// Stops a pending deadline and clears the key; false when the session holds
// no timer (none was started, or "connect" came already).
bool StopAuthTimer(const Context& context, const SessionPtr& session);

// "connect": authenticates through the webhook and registers the session.
boost::asio::awaitable<HandlerResult> connect(const Context& context, const SessionPtr& session,
                                              const Object& message);

// The webhook's authentication answer, or the error reply and error.
struct AuthResult {
  std::optional<Object> answer;
  Reply reply;
  common::Error error;
};
boost::asio::awaitable<AuthResult> auth(const Context& context, const std::string& connectID,
                                        const std::string& clientID, const std::string& userID,
                                        const std::string& role, const std::string& metadata);

// Registers an authenticated connection (write lock inside). `registered`,
// when given, runs under that lock once the connection is in the meeting,
// before any later connection can find it (and close it as a replacement).
void saveConnection(dataset::Dataset& dataset, const SessionPtr& session,
                    const std::string& connectID, const std::string& clientID,
                    const std::string& userID, const std::string& role,
                    const std::function<void(const meeting::Meeting&)>& registered = {});

// The socket closed: removes the connection, tells the peers with started
// links and sends "connection.destroyed" to the webhook.
boost::asio::awaitable<void> Disconnect(const Context& context, const SessionPtr& session);

// The object "param"."data" of a message (the error is logged).
common::Result<const Object*> getDataObject(const Object& message);

// ---- signalling -----------------------------------------------------------

HandlerResult exchangeWebRTCInfo(const Context& context, const SessionPtr& session,
                                 const Object& message);
// The same relay from the message text read in place, without decoding it:
// "data" goes into the relayed frame mostly copied. nullopt when the message
// is no offer, answer or candidate, or is one for the decoded path (the
// in-place reader refused it); the frame and reply are those of
// exchangeWebRTCInfo, byte for byte.
std::optional<HandlerResult> RelayInPlace(const Context& context, const SessionPtr& session,
                                          std::string_view text);
HandlerResult getOfferableClients(const Context& context, const SessionPtr& session,
                                  const Object& message);
HandlerResult webRTCStarted(const Context& context, const SessionPtr& session,
                            const Object& message);
HandlerResult stopWebRTC(const Context& context, const SessionPtr& session, const Object& message);
HandlerResult requestVideoQuality(const Context& context, const SessionPtr& session,
                                  const Object& message);
HandlerResult awaitRequest(const Context& context, const SessionPtr& session,
                           const Object& message);
HandlerResult awaitResponse(const Context& context, const SessionPtr& session,
                            const Object& message);

}  // namespace webmeeting::websocketAPI

namespace webmeeting::websocketAPI {
// The peer of the upgrade request as "ip:port" ("[ip]:port" for IPv6).
std::string RemoteAddress(const integratedServer::Session& session);
}  // namespace webmeeting::websocketAPI
