// Notices to a user's open pages.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gptcollaboration/dataset.hpp"
#include "integratedServer/session.hpp"

namespace gptcollaboration {

// The user under which some connection carrying the product session id is
// registered (shared lock inside); fails with "could not find the target
// user ID from session ID".
common::Result<std::string> GetUserIDFromSessionID(const Dataset& dataset,
                                                   const std::string& sessionID);

// Writes the notice, encoded once, to the connections of the user found for
// the product session id whose own "session_id" is that id (the tabs of one
// browser share it; a page registered under the same user id with another
// session receives nothing). Fails with "no target user for notification
// error:[%s] session:[%s]" or "no data for the target user in the
// connection data. target_userID: [%s]"; errors of single writes are
// ignored.
common::Status ToUser(Dataset& dataset, const std::string& sessionID,
                      const common::json::Object& notice);

// The topic between the nodes of a cluster that carries a notice on: the
// session's digest, a line feed, the notice as written to the pages.
inline constexpr std::string_view kNoticeTopic = "gpt.notice";

// The same notice from another node of a cluster, where the session is
// known by its digest (common::DigestOf) only: written to every connection
// of this node whose product session id has that digest.
void ToSessionDigest(Dataset& dataset, std::string_view digest,
                     const integratedServer::Message& notice);

}  // namespace gptcollaboration
