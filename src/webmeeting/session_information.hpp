// A snapshot of the web meeting facts kept in a session's key/value store.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "integratedServer/session.hpp"

namespace webmeeting {

// Session keys of the web meeting.
inline constexpr const char* kAuthTimer = "auth_timer";
inline constexpr const char* kEventMetadata = "event_metadata";
inline constexpr const char* kConnectID = "connect_id";
inline constexpr const char* kClientID = "client_id";
inline constexpr const char* kRole = "role";

struct SessionInformation {
  std::string ConnectID;
  std::string ClientID;
  std::string Role;
  // Absent only for a connection whose authentication succeeded without
  // event metadata; an empty object for one that never authenticated.
  std::optional<common::json::Object> EventMetaData;

  // Reads the session's keys; needs no registry lock.
  static SessionInformation Get(const integratedServer::Session& session);

  // One text key of the session, or the empty text.
  static std::string GetText(const integratedServer::Session& session, const char* key);
};

}  // namespace webmeeting
