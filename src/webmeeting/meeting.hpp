// One web meeting: its members by role, the WebRTC links each member is to
// set up, the user behind each client id and the requested video quality.
// Every field is guarded by the web meeting registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "integratedServer/session.hpp"

namespace webmeeting {

// Link states kept in WebRTCStatus::OfferTo.
inline constexpr const char* kReady = "ready";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kOffered = "offered";

// The video quality last requested in the meeting, verbatim.
struct VideoQuality {
  std::string Resolution;
  std::string FrameRate;
};

// The JSON form {"Resolution":..,"FrameRate":..}, in that order.
std::string EncodeVideoQuality(const VideoQuality& quality);

// The links that one client is to offer: peer client id -> link state. Only
// the newer client of a pair holds the link.
struct WebRTCStatus {
  std::string ID;
  std::map<std::string, std::string> OfferTo;
};

// The sessions that a notice to a whole meeting reaches, kept with the
// registry and member-list versions it was built at (Dataset::Recipients).
struct RecipientCache {
  RecipientCache() = default;
  // A copied meeting starts with no list of its own; it builds one when asked.
  RecipientCache(const RecipientCache&) {}
  RecipientCache& operator=(const RecipientCache&) {
    Built = false;
    Sessions.clear();
    return *this;
  }

  std::mutex Mutex;  // readers of the registry may build it at the same time
  std::uint64_t ConnectionsVersion = 0;
  std::uint64_t MembersVersion = 0;
  bool Built = false;
  std::vector<integratedServer::SessionPtr> Sessions;
};

struct Meeting {
  std::vector<std::string> Chair;                      // role "chair", in order of joining
  std::vector<std::string> Normal;                     // role "normal", in order of joining
  std::vector<webmeeting::WebRTCStatus> WebRTCStatus;  // one per registered client, in order
  std::map<std::string, std::string> UserIDMap;        // client id -> user id
  webmeeting::VideoQuality VideoQuality;

  // Moved by every change to Chair or Normal made through AddMember and
  // Delete, so that the recipients of a meeting-wide notice are rebuilt.
  std::uint64_t MembersVersion = 0;
  mutable RecipientCache Recipients;

  // Appends the client id to Chair (role "chair") or Normal (role
  // "normal"); any other role is put in neither list.
  void AddMember(const std::string& clientID, const std::string& role);

  // The status entry of a client, or nullptr.
  webmeeting::WebRTCStatus* FindStatus(const std::string& clientID);
  const webmeeting::WebRTCStatus* FindStatus(const std::string& clientID) const;
};

// Removes every trace of the client from the meeting (status entry, links
// to it, both role lists, user id). The meeting itself stays.
void Delete(Meeting& meeting, const std::string& clientID);

}  // namespace webmeeting
