// The web meeting registry: every registered connection and every meeting,
// guarded by one reader/writer lock. It lives in memory only.
#pragma once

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
};

}  // namespace webmeeting
