/*
 * Builds the JSON text of outgoing frames and queues one frame to many sessions. Both notices find
 * their recipients in the registry under a shared lock and keep it while writing, so the
 * containers cannot change during the loop.
 */
#include "smartviewer/notice.hpp"

#include <mutex>

#include "logger/logger.hpp"
#include "smartviewer/session_state.hpp"

namespace smartviewer {
namespace {

void Send(const std::unordered_map<std::string, SessionPtr>& members,
          const integratedServer::Message& frame, const std::string& senderUserID) {
  for (const auto& [userID, session] : members)
    if (userID != senderUserID) session->Write(frame);
}

}  // namespace

integratedServer::Message Frame(std::string_view type, const common::json::Object& payload) {
  // The envelope is put together by hand to fix the order of its two members; AppendString and
  // AppendValue encode the variable parts.
  std::string text = R"({"type":)";
  common::json::AppendString(text, type);
  text += R"(,"payload":)";
  common::json::AppendValue(text, common::json::Value(payload));
  text += '}';
  return integratedServer::MakeMessage(std::move(text));
}

integratedServer::Message BareFrame(std::string_view type) {
  std::string text = R"({"type":)";
  common::json::AppendString(text, type);
  text += '}';
  return integratedServer::MakeMessage(std::move(text));
}

integratedServer::Message ErrorFrame(std::string_view code) {
  common::json::Object payload;
  payload["code"] = code;
  return Frame("RECEIVE_ERROR", payload);
}

void ToMeeting(const Dataset& dataset, const std::string& meetingID, std::string_view target,
               std::string_view type, const common::json::Object& payload, const SessionPtr& sender,
               std::source_location where) {
  // Only three values pass, and the branches below rely on that: "all" reaches both sends,
  // "presenter" skips the first, and "attendee" returns before the second.
  if (target != "all" && target != kPresenter && target != kAttendee) {
    logger::PrintWithCallStack(where, "debug", "target is invalid. target: [{}]", target);
    return;
  }
  std::string senderUserID;
  // This reads state that belongs to the sender's strand, so a caller that names a sender must be
  // running there. A sender without a login gives an empty id.
  if (sender) senderUserID = SessionState::Of(*sender).userID.value_or(std::string());

  std::shared_lock lock(dataset.Mutex);
  const Meeting* meeting = dataset.FindMeeting(meetingID);
  if (!meeting) {
    logger::PrintWithCallStack(where, "debug", "No meeting found. id: [{}]", meetingID);
    return;
  }
  auto frame = Frame(type, payload);
  if (target != kPresenter) {
    logger::Printf("debug", "send to attendees: {}", meeting->Attendees.size());
    Send(meeting->Attendees, frame, senderUserID);
  }
  if (target == kAttendee) return;
  logger::Printf("debug", "send to presenters: {}", meeting->Presenters.size());
  Send(meeting->Presenters, frame, senderUserID);
}

void ToUser(const Dataset& dataset, const std::string& userID, std::string_view type,
            const common::json::Object& payload) {
  // Encoded before locking, which keeps the time under the lock short.
  auto frame = Frame(type, payload);
  std::shared_lock lock(dataset.Mutex);
  auto it = dataset.Connections.find(userID);
  if (it == dataset.Connections.end()) return;
  for (const auto& session : it->second) session->Write(frame);
}

}  // namespace smartviewer
