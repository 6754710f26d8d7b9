/*
 * Copies the web meeting values out of a session's key/value store. A key that is unset or holds
 * another type reads as empty text, so callers need no error path.
 */
#include "webmeeting/session_information.hpp"

#include <variant>

namespace webmeeting {

std::string SessionInformation::GetText(const integratedServer::Session& session, const char* key) {
  auto value = session.Get(key);
  if (!value) return {};
  if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
  return {};
}

SessionInformation SessionInformation::Get(const integratedServer::Session& session) {
  SessionInformation info;
  info.ConnectID = GetText(session, kConnectID);
  info.ClientID = GetText(session, kClientID);
  info.Role = GetText(session, kRole);
  auto metadata = session.Get(kEventMetadata);
  // An unset key gives an empty object, while a stored value that is no object leaves
  // EventMetaData absent; callers can tell the two apart.
  if (!metadata) {
    info.EventMetaData.emplace();
  } else if (auto* json = std::get_if<common::json::Value>(&*metadata); json && json->is_object()) {
    info.EventMetaData = std::move(json->get_object());
  }
  return info;
}

}  // namespace webmeeting
