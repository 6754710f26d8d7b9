// Notices to a user's open pages.
#pragma once

#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gptcollaboration/dataset.hpp"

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

}  // namespace gptcollaboration
