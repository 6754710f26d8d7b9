/*
 * Turns one message into a frame and writes it to the sessions it concerns. ToClient and ToMeeting
 * send just the message's "data" inside a push frame, while ToUsersDuringWebRTC sends the whole
 * message to peers picked by link state. Recipients are looked up in the Dataset at each call, and
 * those no longer registered are passed over.
 */
#include "webmeeting/notice.hpp"

#include <algorithm>
#include <vector>

#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "webmeeting/meeting.hpp"

namespace webmeeting {
namespace {

// Leaves the outer object open; PushFrame appends the data and the closing brace, so {"a":1}
// becomes {"type":"receive_push","data":{"a":1}}.
constexpr std::string_view kPushPrefix = R"({"type":"receive_push","data":)";

// The frame for the message's "data", or nullptr when it is not an object.
integratedServer::Message FrameOf(const common::json::Object& message) {
  auto it = message.find("data");
  if (it == message.end() || !it->value().is_object()) return nullptr;
  return PushFrame(it->value());
}

const Connection* Registered(const Dataset& dataset, const std::string& clientID,
                             const std::string& connectID) {
  const auto* connection = dataset.FindConnection(clientID);
  // A client id registered under another connect id counts as not registered, so a notice can't
  // cross into a different meeting.
  if (!connection || connection->ConnectID != connectID) return nullptr;
  return connection;
}

// Writes the push frame, or logs that the message's "data" was no object.
void Deliver(integratedServer::Session& session, const integratedServer::Message& frame) {
  if (!frame) {
    logger::Print("error", "data is invalid.");
    return;
  }
  session.Write(frame);
}

}  // namespace

integratedServer::Message PushFrame(const common::json::Value& data) {
  std::string text(kPushPrefix);
  common::json::AppendValue(text, data);
  text += '}';
  return integratedServer::MakeMessage(std::move(text));
}

void ToClient(const Dataset& dataset, const common::json::Object& message,
              const std::string& clientID, const std::string& connectID) {
  if (const auto* connection = Registered(dataset, clientID, connectID))
    Deliver(*connection->Session, FrameOf(message));
}

void ToMeeting(const Dataset& dataset, const common::json::Object& message,
               const std::string& connectID) {
  const auto* found = dataset.FindMeeting(connectID);
  if (!found) return;
  // May be null; Deliver then logs the error once for each recipient.
  auto frame = FrameOf(message);
  for (const auto& session : dataset.Recipients(*found, connectID)) Deliver(*session, frame);
}

common::Status ToUsersDuringWebRTC(const Dataset& dataset, const common::json::Object& message,
                                   const std::string& clientID, const std::string& connectID) {
  const auto* found = dataset.FindMeeting(connectID);
  if (!found)
    return logger::ErrorWithLogf("meeting information is not found: connectID: [{}]", connectID);

  std::vector<std::string> all;      // every peer the client offers to
  std::vector<std::string> started;  // peers with a started link
  // The client's own entry gives the links it offers, and the loop after it finds links that
  // others offer to the client.
  if (const auto* own = found->FindStatus(clientID)) {
    for (const auto& [peer, state] : own->OfferTo) {
      all.push_back(peer);
      if (state == kStarted) started.push_back(peer);
    }
  }
  for (const auto& status : found->WebRTCStatus) {
    // For a peer in the client's own entry that state alone decides: if it is "offered" there, a
    // "started" link in the other direction is not looked at.
    if (std::find(all.begin(), all.end(), status.ID) != all.end()) continue;
    auto it = status.OfferTo.find(clientID);
    if (it != status.OfferTo.end() && it->second == kStarted) started.push_back(status.ID);
  }
  std::sort(started.begin(), started.end());
  // unique removes only neighbouring duplicates, hence the sort before it; the peers are then
  // written to in id order.
  started.erase(std::unique(started.begin(), started.end()), started.end());
  if (started.empty()) return common::Ok();

  auto frame = integratedServer::MakeMessage(common::json::Encode(message));
  for (const auto& peer : started)
    if (const auto* connection = dataset.FindConnection(peer)) connection->Session->Write(frame);
  return common::Ok();
}

}  // namespace webmeeting
