/*
 * Takes a session out of a user's list, reporting false for an unknown user or session, so a
 * second removal changes nothing.
 */
#include "gptcollaboration/dataset.hpp"

#include <algorithm>

namespace gptcollaboration {

bool Dataset::Remove(const std::string& userID, const SessionPtr& session) {
  auto it = Connections.find(userID);
  if (it == Connections.end()) return false;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), session);
  if (found == list.end()) return false;
  list.erase(found);
  // The iterator is still valid here, because only the list inside the entry has changed.
  if (list.empty()) Connections.erase(it);
  return true;
}

}  // namespace gptcollaboration
