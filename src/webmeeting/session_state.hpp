// What the web meeting keeps for each of its sessions.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "integratedServer/session.hpp"

namespace webmeeting {

// Set by the feature's OnConnect. The members are written once, by the
// session's own "connect" on its strand, before SaveConnection puts the
// session into the registry under the registry's write lock, and never
// again (a session passes "connect" once). The session's own handlers read
// them without a lock; anyone else reaches the session through the
// registry only, and reads them under the registry's lock.
struct SessionState : integratedServer::SessionState {
  std::string ConnectID;
  std::string ClientID;
  std::string Role;
  // The webhook's "event_metadata" object; nullopt when the answer that
  // admitted the session had none; an empty object for a session that
  // never authenticated.
  std::optional<common::json::Object> EventMetaData = common::json::Object();

  // The state of a session; one that has none (the feature never connected
  // it) reads as a fresh state.
  static const SessionState& Of(const integratedServer::Session& session) {
    static const SessionState kFresh;
    const auto* state = session.StateAs<SessionState>();
    return state ? *state : kFresh;
  }
};

}  // namespace webmeeting
