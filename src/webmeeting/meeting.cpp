/*
 * Keeps one meeting's member lists and links in step as clients join and leave. AddMember and
 * Delete move MembersVersion together with the role lists, so a recipient list built earlier can
 * be recognised as outdated.
 */
#include "webmeeting/meeting.hpp"

#include <algorithm>

#include "common/json.hpp"

namespace webmeeting {

std::string EncodeVideoQuality(const VideoQuality& quality) {
  common::json::Writer w;
  w.BeginObject()
      .Member("Resolution", std::string_view(quality.Resolution))
      .Member("FrameRate", std::string_view(quality.FrameRate))
      .EndObject();
  return w.Take();
}

void Meeting::AddMember(const std::string& clientID, const std::string& role) {
  if (role == "chair")
    Chair.push_back(clientID);
  else if (role == "normal")
    Normal.push_back(clientID);
  else
    return;
  ++MembersVersion;
}

// The pointer leads into the vector, so adding or removing a status entry invalidates it.
WebRTCStatus* Meeting::FindStatus(const std::string& clientID) {
  for (auto& status : WebRTCStatus)
    if (status.ID == clientID) return &status;
  return nullptr;
}

const WebRTCStatus* Meeting::FindStatus(const std::string& clientID) const {
  for (const auto& status : WebRTCStatus)
    if (status.ID == clientID) return &status;
  return nullptr;
}

// The id is passed by reference and used to the end, so it must not be a string stored in this
// meeting: the first erase could change it midway.
void Delete(Meeting& meeting, const std::string& clientID) {
  auto& statuses = meeting.WebRTCStatus;
  statuses.erase(std::remove_if(statuses.begin(), statuses.end(),
                                [&](const WebRTCStatus& s) { return s.ID == clientID; }),
                 statuses.end());
  for (auto& status : statuses) status.OfferTo.erase(clientID);
  std::erase(meeting.Chair, clientID);
  std::erase(meeting.Normal, clientID);
  ++meeting.MembersVersion;
  meeting.UserIDMap.erase(clientID);
}

}  // namespace webmeeting
