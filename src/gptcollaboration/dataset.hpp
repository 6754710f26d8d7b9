// The registry of GPT collaboration: every registered connection of a user,
// by user id, in the order of registration. One per process, in memory.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "integratedServer/session.hpp"

namespace gptcollaboration {

using integratedServer::SessionPtr;

// What the feature keeps for each of its sessions (set by its OnConnect).
// Written by the session's own "connect" on its strand, under the
// registry's write lock; read by the session's own handlers, and by anyone
// else only after finding the session in the registry, under the
// registry's lock.
struct SessionState : integratedServer::SessionState {
  std::optional<std::string> userID;  // nullopt until "connect"
  std::string sessionID;              // the product session id

  // The state of a session of the feature (its OnConnect set one).
  static SessionState& Of(const integratedServer::Session& session) {
    auto* state = session.StateAs<SessionState>();
    if (!state) throw std::logic_error("GPT collaboration: a session the feature never connected");
    return *state;
  }
};

// The message members "connect" reads.
inline constexpr std::string_view kUserID = "user_id";
inline constexpr std::string_view kSessionID = "session_id";  // the product session id

struct Dataset {
  // A session is listed at most once, under the user its state names;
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
