#include "webmeeting/dataset.hpp"

#include "logger/error_log.hpp"

namespace webmeeting {

Meeting* Dataset::GetMeeting(const std::string& connectID) const {
  auto* found = FindMeeting(connectID);
  if (!found) logger::ErrorWithLogf("No meeting information found. connectID: [{}]", connectID);
  return found;
}

Meeting* Dataset::FindMeeting(const std::string& connectID) const {
  auto it = Meetings.find(connectID);
  return it == Meetings.end() ? nullptr : it->second.get();
}

Connection* Dataset::FindConnection(const std::string& clientID) const {
  auto it = Connections.find(clientID);
  return it == Connections.end() ? nullptr : it->second.get();
}

}  // namespace webmeeting
