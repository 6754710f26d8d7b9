// What the smart viewer keeps for each of its sessions.
#pragma once

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "integratedServer/session.hpp"

namespace smartviewer {

// Set by the feature's OnConnect. Every member but `presenter` belongs to
// the session's own handlers: they write and read it on the session's
// strand, one message at a time, and nothing else touches it.
struct SessionState : integratedServer::SessionState {
  // The login, written once by SEND_AUTH_INFO when the viewer CGI accepts
  // it (all four together). Before that userID is nullopt and the others
  // are empty; handlers that need the login check userID alone.
  std::optional<std::string> userID;
  std::string userType;
  std::string sessionID;  // secret: never logged
  std::string token;      // secret: never logged

  // The meeting, written by SEND_MEETING_INFO (dataID as soon as the CGI
  // names it; module and meetingID together once the session joins) and
  // by SEND_EXIT (meetingID emptied). meetingID is nullopt until the first
  // join: a session that has joined has a module and a data id.
  std::string dataID;
  std::string module;
  std::optional<std::string> meetingID;

  // The position in the meeting: presenter, or attendee (also outside any
  // meeting). Written by the session's own join (before it is in a
  // meeting's member map) and exit, and by SEND_ASSIGN_PRESENTER of any
  // session in its meeting, for every member, under the registry's write
  // lock; read by the session's handlers with or without that lock, hence
  // atomic. Where it must agree with the member maps (a member's removal),
  // it is read under the lock, as every write after the join is made.
  std::atomic<bool> presenter{false};

  // The state of a session of the smart viewer (its OnConnect set one).
  static SessionState& Of(const integratedServer::Session& session) {
    auto* state = session.StateAs<SessionState>();
    if (!state) throw std::logic_error("smart viewer: a session the feature never connected");
    return *state;
  }
};

// A field that a session may not have yet, as the handlers read it: the
// error "key [<key>] is not present." when it is missing (keys "user_id",
// "meeting_id").
inline common::Result<std::string> Present(const std::optional<std::string>& field,
                                           std::string_view key) {
  if (!field) return common::Error("key [" + std::string(key) + "] is not present.");
  return *field;
}

inline constexpr std::string_view kUserID = "user_id";
inline constexpr std::string_view kMeetingID = "meeting_id";

}  // namespace smartviewer
