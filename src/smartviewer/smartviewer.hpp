// The smart viewer's three entry points, called by the integrated server for
// every session that is neither web meeting nor GPT collaboration.
//
// Frames on the socket are JSON objects: incoming {"type":..,"payload":{..}};
// outgoing {"type":..,"payload":{..}} or {"type":..} (see notice.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "smartviewer/context.hpp"

namespace smartviewer {

// Gives the session its state (SessionState).
void OnConnect(const SessionPtr& session);

// Decodes the envelope and dispatches the payload; malformed frames are
// logged (secrets masked) and dropped.
boost::asio::awaitable<void> OnMessage(Context& context, const SessionPtr& session,
                                       std::string message);

// Takes the session out of its meeting and of the connections, and tells
// the meeting's presenters when an attendee has gone.
boost::asio::awaitable<void> OnDisconnect(Context& context, const SessionPtr& session);

}  // namespace smartviewer
