// Server-initiated messages to web meeting connections: to one client, to
// every chair and normal member of a meeting, and to the peers with a
// started WebRTC link to a client. Each frame is encoded once and the same
// bytes are queued to every recipient; nothing waits for a slow client.
//
// The caller holds the registry's lock (at least the read lock; the write
// lock for ToUsersDuringWebRTC when called from a disconnect).
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "integratedServer/session.hpp"
#include "webmeeting/dataset.hpp"

namespace webmeeting {

// {"type":"receive_push","data":<data>}, "type" first, data's keys sorted.
integratedServer::Message PushFrame(const common::json::Value& data);

// Delivers the message's "data" as a push frame to the client if it is
// registered with that connect id. A "data" that is not an object is logged
// "data is invalid." and not sent.
void ToClient(const Dataset& dataset, const common::json::Object& message,
              const std::string& clientID, const std::string& connectID);

// ToClient for every chair member, then every normal member, in order of
// joining; the frame is built once.
void ToMeeting(const Dataset& dataset, const common::json::Object& message,
               const std::string& connectID);

// Writes the message as JSON to every peer that has a "started" link with
// the client, once each. Fails with "meeting information is not found:
// connectID: [..]" (logged) when the meeting does not exist.
common::Status ToUsersDuringWebRTC(const Dataset& dataset, const common::json::Object& message,
                                   const std::string& clientID, const std::string& connectID);

}  // namespace webmeeting
