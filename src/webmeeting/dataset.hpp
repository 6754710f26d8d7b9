// The web meeting registry: every registered connection and every meeting,
// guarded by one reader/writer lock. It lives in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "integratedServer/session.hpp"
#include "webmeeting/meeting.hpp"

namespace webmeeting {

// One registered connection.
struct Connection {
  integratedServer::SessionPtr Session;
  std::string ConnectID;
};

class Dataset {
 public:
  // client id -> connection; connect id -> meeting. Both guarded by Mutex.
  // Connections is changed only through PutConnection and EraseConnection.
  std::unordered_map<std::string, std::shared_ptr<Connection>> Connections;
  std::unordered_map<std::string, std::shared_ptr<Meeting>> Meetings;
  mutable std::shared_mutex Mutex;

  // The meeting of a connect id, or nullptr after writing "No meeting
  // information found. connectID: [..]" to the error log. The caller holds
  // the lock.
  Meeting* GetMeeting(const std::string& connectID) const;

  // As GetMeeting, without the log line.
  Meeting* FindMeeting(const std::string& connectID) const;

  // The connection of a client id, or nullptr. The caller holds the lock.
  Connection* FindConnection(const std::string& clientID) const;

  // Puts the connection under the client id, replacing any there, and takes
  // the one of a client id out. The caller holds the write lock.
  void PutConnection(const std::string& clientID, Connection connection);
  void EraseConnection(const std::string& clientID);

  // The sessions that a notice to the whole meeting of `connectID` reaches:
  // for each client id of Chair, then of Normal, the session of its
  // connection when that is registered under this connect id. Built when
  // first asked for and kept until Connections or the meeting's lists
  // change, so that a broadcast does not look every member up. The caller
  // holds the lock (the read lock is enough) for as long as it uses the list.
  const std::vector<integratedServer::SessionPtr>& Recipients(const Meeting& meeting,
                                                              const std::string& connectID) const;

 private:
  std::uint64_t connectionsVersion_ = 0;
};

}  // namespace webmeeting
