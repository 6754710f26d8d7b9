// The smart viewer registry: every authenticated connection by user and
// every meeting with its members and synchronisation state, guarded by one
// reader/writer lock. It lives in memory only; a meeting that every member
// has left is forgotten with its synchronisation state.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "integratedServer/session.hpp"

namespace smartviewer {

using integratedServer::SessionPtr;

// The credentials' members of SEND_AUTH_INFO: secrets, never logged.
inline constexpr std::string_view kSessionID = "sessionId";
inline constexpr std::string_view kToken = "token";

inline constexpr std::string_view kPresenter = "presenter";
inline constexpr std::string_view kAttendee = "attendee";

// One shared-document meeting. The member maps are keyed by user id, which
// is also the user id of the session held (it never changes once set), so
// notices read the key instead of each recipient's state.
struct Meeting {
  std::string Id;
  std::string Module;
  std::string DataId;
  std::unordered_map<std::string, SessionPtr> Presenters;
  std::unordered_map<std::string, SessionPtr> Attendees;
  // "pointer", "pane", "freehandMemo": the state late joiners receive.
  common::json::Object SyncInformation;
  // Whether the meeting runs; only reported in log lines.
  bool InSession = false;
};

class Dataset {
 public:
  // user id -> sessions in order of authentication.
  std::unordered_map<std::string, std::vector<SessionPtr>> Connections;
  // meeting id -> meeting (only meetings with at least one member).
  std::unordered_map<std::string, std::shared_ptr<Meeting>> Meetings;
  // Guards both maps and everything reachable from a meeting. Never held
  // across a CGI request or while a notice is called.
  mutable std::shared_mutex Mutex;

  // The meeting of that id, or nullptr. The caller holds the lock.
  Meeting* FindMeeting(const std::string& id) const;
};

// A member map as map[user:remote address ...] with sorted user ids.
std::string TextForm(const std::unordered_map<std::string, SessionPtr>& members);

}  // namespace smartviewer
