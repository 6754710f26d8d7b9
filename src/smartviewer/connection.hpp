// Putting a connection into its meeting and taking it out again.
#pragma once

#include <string>

#include "smartviewer/dataset.hpp"

namespace smartviewer {

// Records a session that has just joined (its state holds the user, the
// meeting, module, data id and position): creates the meeting when needed
// (running when `status` is "begin") and stores the session as presenter
// or attendee, replacing an earlier session of the same user.
void Save(Dataset& dataset, const SessionPtr& session, const std::string& status);

struct Removal {
  bool found = false;
  std::string meetingID;
  std::string userID;
  bool presenter = false;
};

// Removes the session from its meeting, from whichever member map holds
// this very session (a newer session of the same user that replaced it
// stays), and deletes the meeting once nobody is in it. The session's
// meeting and position are read under the registry lock.
Removal Delete(Dataset& dataset, const SessionPtr& session);

}  // namespace smartviewer
