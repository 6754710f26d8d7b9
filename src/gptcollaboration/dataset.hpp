// The registry of GPT collaboration: every registered connection of a user,
// by user id, in the order of registration. One per process, in memory.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "integratedServer/session.hpp"

namespace gptcollaboration {

using integratedServer::SessionPtr;

// What the feature keeps per session beside its keys: the deadline for
// "connect", until it is stopped or fires.
struct SessionState {
  std::mutex mutex;  // serialises stopping the deadline with its firing
  std::shared_ptr<boost::asio::steady_timer> authTimer;  // null once stopped
};

// Session keys of this feature.
inline constexpr std::string_view kUserID = "user_id";
inline constexpr std::string_view kSessionID = "session_id";  // the product session id

struct Dataset {
  // A session is listed at most once, under the user its "user_id" names;
  // a list is never empty (the last removal removes the user).
  std::unordered_map<std::string, std::vector<SessionPtr>> Connections;
  // Shared by the lookup of a user by product session id, exclusive for
  // everything else. Never held across an outbound call.
  mutable std::shared_mutex Mutex;

  // Removes the first occurrence of the session from the user's list (and
  // the user when the list empties); false when it was not listed. Caller
  // holds Mutex exclusively.
  bool Remove(const std::string& userID, const SessionPtr& session);
};

}  // namespace gptcollaboration
