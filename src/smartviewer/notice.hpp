// Frames of the smart viewer socket and the two notices that send a frame
// to other connections. A notice builds its frame once and queues the same
// bytes to every recipient; it takes the registry lock in shared mode
// itself, so it is called with the lock released.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "smartviewer/dataset.hpp"

namespace smartviewer {

// {"type":<type>,"payload":<payload>}: "type" first, the payload's keys in
// ascending order.
integratedServer::Message Frame(std::string_view type, const common::json::Object& payload);
// {"type":<type>} (a message without arguments).
integratedServer::Message BareFrame(std::string_view type);
// {"type":"RECEIVE_ERROR","payload":{"code":<code>}}.
integratedServer::Message ErrorFrame(std::string_view code);

// Sends the frame to the meeting's members chosen by `target` ("all":
// attendees then presenters; "presenter"; "attendee"), except every
// connection of the sender's user when a sender is given.
void ToMeeting(const Dataset& dataset, const std::string& meetingID, std::string_view target,
               std::string_view type, const common::json::Object& payload,
               const SessionPtr& sender = nullptr,
               std::source_location where = std::source_location::current());

// Sends the frame to every connection of the user, in order of
// authentication.
void ToUser(const Dataset& dataset, const std::string& userID, std::string_view type,
            const common::json::Object& payload);

}  // namespace smartviewer
