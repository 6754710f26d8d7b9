/*
 * Keeps the dataset's meetings in step with the sessions that join and leave. Save files a session
 * under its user ID as presenter or attendee and creates the meeting when needed; Delete takes the
 * session out and drops a meeting left with nobody in it. Both touch the meetings only while
 * holding the dataset's mutex.
 */
#include "smartviewer/connection.hpp"

#include <mutex>

#include "logger/logger.hpp"
#include "smartviewer/session_state.hpp"

namespace smartviewer {

void Save(Dataset& dataset, const SessionPtr& session, const std::string& status) {
  const SessionState& state = SessionState::Of(*session);
  const std::string meetingID = state.meetingID.value_or(std::string());
  const std::string userID = state.userID.value_or(std::string());

  std::unique_lock lock(dataset.Mutex);
  // An unknown ID gets a null slot here, filled just below. Module, data ID and InSession are set
  // only at that moment: a later Save with "begin" leaves an existing meeting's InSession as it
  // was.
  auto& slot = dataset.Meetings[meetingID];
  if (!slot) {
    slot = std::make_shared<Meeting>();
    slot->Id = meetingID;
    slot->Module = state.module;
    slot->DataId = state.dataID;
    slot->InSession = status == "begin";
  }
  Meeting& meeting = *slot;
  // A newer session of the same user replaces the older one in this map, which is why Delete
  // compares sessions and not just user IDs.
  if (state.presenter)
    meeting.Presenters.insert_or_assign(userID, session);
  else
    meeting.Attendees.insert_or_assign(userID, session);

  if (logger::DetailedWebSocketLog())
    logger::OutputWebSocketLogf(
        "\n\t  Save Meeting:\n\t\t\tmeetingID: [{}]\n\t\t\tmodule: [{}]\n\t\t\tdataID: "
        "[{}]\n\t\t\tPresenters:[{}]\n\t\t\tAttendees: [{}]\n\t\t\tSyncInformation: "
        "[{}]\n\t\t\tInSession: [{}]",
        meeting.Id, meeting.Module, meeting.DataId, TextForm(meeting.Presenters),
        TextForm(meeting.Attendees),
        common::json::Printed(common::json::Value(meeting.SyncInformation)), meeting.InSession);
}

Removal Delete(Dataset& dataset, const SessionPtr& session) {
  Removal removal;
  const SessionState& state = SessionState::Of(*session);
  if (!state.userID) return removal;
  const std::string& userID = *state.userID;
  removal.userID = userID;

  // The position is read under the lock: presenter assignment changes
  // another connection's position and the member maps together under it.
  std::unique_lock lock(dataset.Mutex);
  // Without a meeting there is nothing to take out, and the result carries only the user ID.
  if (!state.meetingID || state.meetingID->empty()) return removal;
  const std::string& meetingID = *state.meetingID;
  if (auto* meeting = dataset.FindMeeting(meetingID)) {
    // This very session, from whichever map holds it; a newer connection of
    // the same user that replaced it stays.
    for (auto* members : {&meeting->Presenters, &meeting->Attendees}) {
      auto it = members->find(userID);
      if (it != members->end() && it->second == session) members->erase(it);
    }
    if (meeting->Presenters.empty() && meeting->Attendees.empty())
      dataset.Meetings.erase(meetingID);
  }

  if (logger::DetailedWebSocketLog()) {
    if (dataset.Meetings.empty()) {
      logger::OutputWebSocketLogf("Nobody is connecting to meeting.");
    } else {
      for (const auto& [id, meeting] : dataset.Meetings)
        logger::OutputWebSocketLogf(
            "meeting: [{}] Presenters:[{}] Attendees: [{}] SyncInformation: [{}]", id,
            meeting->Presenters.size(), meeting->Attendees.size(),
            common::json::Printed(common::json::Value(meeting->SyncInformation)));
    }
  }

  // Reached for a session with a user and a meeting ID, even if no entry was erased, as when a
  // newer session had taken its place.
  removal.found = true;
  removal.meetingID = meetingID;
  removal.presenter = state.presenter;
  return removal;
}

}  // namespace smartviewer
