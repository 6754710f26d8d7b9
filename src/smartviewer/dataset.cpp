/*
 * Finds meetings by id and renders a member map as text whose order does not depend on hashing.
 */
#include "smartviewer/dataset.hpp"

#include <map>

namespace smartviewer {

Meeting* Dataset::FindMeeting(const std::string& id) const {
  auto it = Meetings.find(id);
  return it == Meetings.end() ? nullptr : it->second.get();
}

std::string TextForm(const std::unordered_map<std::string, SessionPtr>& members) {
  // A std::map sorts the user ids. A null session still gets an entry, and no members give map[].
  std::map<std::string, std::string> sorted;
  for (const auto& [user, session] : members)
    sorted.emplace(user,
                   session ? common::http::FormatEndpoint(session->Request().remote) : "<nil>");
  std::string out = "map[";
  bool first = true;
  for (const auto& [user, remote] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += user + ":" + remote;
  }
  out += ']';
  return out;
}

}  // namespace smartviewer
