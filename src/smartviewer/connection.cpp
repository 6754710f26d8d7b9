#include "smartviewer/connection.hpp"

#include <mutex>

#include "config/websocket_log.hpp"
#include "integratedServer/session_values.hpp"
#include "mapper/mapper.hpp"

namespace smartviewer {
namespace {

std::string KeyOrEmpty(std::string_view key, const integratedServer::Session& session) {
  auto value = integratedServer::GetStringFromSession(key, session);
  return value ? std::move(*value) : std::string();
}

}  // namespace

void Save(Dataset& dataset, const SessionPtr& session, const std::string& status) {
  std::string meetingID = KeyOrEmpty(kMeetingID, *session);
  std::string module = KeyOrEmpty(kModule, *session);
  std::string dataID = KeyOrEmpty(kDataID, *session);
  std::string position = KeyOrEmpty(kMeetingPosition, *session);
  std::string userID = KeyOrEmpty(kUserID, *session);

  std::unique_lock lock(dataset.Mutex);
  auto& slot = dataset.Meetings[meetingID];
  if (!slot) {
    slot = std::make_shared<Meeting>();
    slot->Id = meetingID;
    slot->Module = module;
    slot->DataId = dataID;
    slot->InSession = status == "begin";
  }
  Meeting& meeting = *slot;
  if (position == kPresenter)
    meeting.Presenters.insert_or_assign(userID, session);
  else
    meeting.Attendees.insert_or_assign(userID, session);

  if (config::DetailedWebSocketLog())
    config::OutputWebSocketLogf(
        "\n\t  Save Meeting:\n\t\t\tmeetingID: [{}]\n\t\t\tmodule: [{}]\n\t\t\tdataID: "
        "[{}]\n\t\t\tPresenters:[{}]\n\t\t\tAttendees: [{}]\n\t\t\tSyncInformation: "
        "[{}]\n\t\t\tInSession: [{}]",
        meeting.Id, meeting.Module, meeting.DataId, TextForm(meeting.Presenters),
        TextForm(meeting.Attendees),
        common::json::Printed(common::json::Value(meeting.SyncInformation)), meeting.InSession);
}

Removal Delete(Dataset& dataset, const SessionPtr& session) {
  Removal removal;
  auto userID = integratedServer::GetStringFromSession(kUserID, *session);
  if (!userID) return removal;
  removal.userID = *userID;

  // The meeting keys are read under the lock: presenter assignment changes
  // another connection's position and the member maps together under it.
  std::unique_lock lock(dataset.Mutex);
  auto meetingID = integratedServer::GetStringFromSession(kMeetingID, *session);
  if (!meetingID || meetingID->empty()) return removal;
  auto position = integratedServer::GetStringFromSession(kMeetingPosition, *session);
  if (!position) {
    logger::Print("error", "something wrong for session.", position.error().text);
    return removal;
  }
  if (auto* meeting = dataset.FindMeeting(*meetingID)) {
    // This very session, from whichever map holds it; a newer connection of
    // the same user that replaced it stays.
    for (auto* members : {&meeting->Presenters, &meeting->Attendees}) {
      auto it = members->find(*userID);
      if (it != members->end() && it->second == session) members->erase(it);
    }
    if (meeting->Presenters.empty() && meeting->Attendees.empty())
      dataset.Meetings.erase(*meetingID);
  }

  if (config::DetailedWebSocketLog()) {
    if (dataset.Meetings.empty()) {
      config::OutputWebSocketLogf("Nobody is connecting to meeting.");
    } else {
      for (const auto& [id, meeting] : dataset.Meetings)
        config::OutputWebSocketLogf(
            "meeting: [{}] Presenters:[{}] Attendees: [{}] SyncInformation: [{}]", id,
            meeting->Presenters.size(), meeting->Attendees.size(),
            common::json::Printed(common::json::Value(meeting->SyncInformation)));
    }
  }

  removal.found = true;
  removal.meetingID = std::move(*meetingID);
  removal.position = std::move(*position);
  return removal;
}

}  // namespace smartviewer
