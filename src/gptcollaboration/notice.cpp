/*
 * Finds the open connections that carry a given product session and writes a notice to them. With
 * the session id at hand this takes two passes over the shared registry, first from session to
 * user, then through that user's connections. With only a digest it is a single pass over the
 * connections of all users. The registry's lock is held during each pass, but not between the two.
 */
#include "gptcollaboration/notice.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/secrets.hpp"

namespace gptcollaboration {
namespace {

// The caller holds the registry's lock; the session is in the registry.
bool CarriesSessionID(const integratedServer::Session& session, const std::string& sessionID) {
  return SessionState::Of(session).sessionID == sessionID;
}

}  // namespace

common::Result<std::string> GetUserIDFromSessionID(const Dataset& dataset,
                                                   const std::string& sessionID) {
  std::shared_lock lock(dataset.Mutex);
  // The first match ends the search, and the user id is returned as a copy, so it stays valid once
  // the lock is released.
  for (const auto& [userID, sessions] : dataset.Connections)
    for (const auto& session : sessions)
      if (CarriesSessionID(*session, sessionID)) return userID;
  return common::Error("could not find the target user ID from session ID");
}

common::Status ToUser(Dataset& dataset, const std::string& sessionID,
                      const common::json::Object& notice) {
  auto userID = GetUserIDFromSessionID(dataset, sessionID);
  // The product session id is a secret: the error text names it, and the
  // caller never logs this error.
  if (!userID)
    return common::Error(fmt::format("no target user for notification error:[{}] session:[{}]",
                                     userID.error().text, sessionID));
  // The search above has already given up its lock, so the user may have left the registry since;
  // that is why the list is looked up anew.
  std::unique_lock lock(dataset.Mutex);
  auto it = dataset.Connections.find(*userID);
  if (it == dataset.Connections.end())
    return common::Error(fmt::format(
        "no data for the target user in the connection data. target_userID: [{}]", *userID));
  auto message = integratedServer::MakeMessage(common::json::Encode(notice));
  for (const auto& session : it->second)
    if (CarriesSessionID(*session, sessionID)) session->Write(message);
  return common::Ok();
}

void ToSessionDigest(Dataset& dataset, std::string_view digest,
                     const integratedServer::Message& notice) {
  std::shared_lock lock(dataset.Mutex);
  for (const auto& [userID, sessions] : dataset.Connections)
    for (const auto& session : sessions)
      if (common::DigestOf(SessionState::Of(*session).sessionID) == digest) session->Write(notice);
}

}  // namespace gptcollaboration
