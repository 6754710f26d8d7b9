/*
 * Looks up and changes the registry's two maps and keeps a ready list of broadcast sessions with
 * each meeting. PutConnection and EraseConnection advance connectionsVersion_, and Recipients
 * rebuilds its list when that number or the meeting's MembersVersion differs from the one stored
 * with it. Nothing here locks Dataset::Mutex; that is the caller's part.
 */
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

void Dataset::PutConnection(const std::string& clientID, Connection connection) {
  // Makes a new object instead of assigning to the old one, so a pointer got earlier from
  // FindConnection for this id must not be used afterwards.
  Connections[clientID] = std::make_shared<Connection>(std::move(connection));
  ++connectionsVersion_;
}

void Dataset::EraseConnection(const std::string& clientID) {
  // An unknown id changes nothing, so the version stays and the cached lists remain valid.
  if (Connections.erase(clientID)) ++connectionsVersion_;
}

const std::vector<integratedServer::SessionPtr>& Dataset::Recipients(
    const Meeting& meeting, const std::string& connectID) const {
  // Several readers can be here at once under the shared lock, hence the cache's own mutex.
  auto& cache = meeting.Recipients;
  // Versions move only under the write lock, so a list built under this
  // read lock stays right until the caller lets the lock go.
  std::lock_guard lock(cache.Mutex);
  if (cache.Built && cache.ConnectionsVersion == connectionsVersion_ &&
      cache.MembersVersion == meeting.MembersVersion)
    return cache.Sessions;
  cache.Sessions.clear();
  for (const auto* members : {&meeting.Chair, &meeting.Normal})
    for (const auto& clientID : *members) {
      const auto* connection = FindConnection(clientID);
      if (connection && connection->ConnectID == connectID)
        cache.Sessions.push_back(connection->Session);
    }
  cache.ConnectionsVersion = connectionsVersion_;
  cache.MembersVersion = meeting.MembersVersion;
  cache.Built = true;
  return cache.Sessions;
}

}  // namespace webmeeting
