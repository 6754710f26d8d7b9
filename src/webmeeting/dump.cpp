/*
 * Renders the registry as indented text and writes it to the debug log. LoggingData takes the read
 * lock and calls DumpText, which walks the connections and then the meetings, appending to one
 * string. PadLeft and List format single values for it.
 */
#include "webmeeting/dump.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "common/json.hpp"
#include "logger/logger.hpp"
#include "webmeeting/session_state.hpp"

namespace webmeeting {
namespace {

// The text right-aligned in a field of `width` characters (code points).
std::string PadLeft(const std::string& text, std::size_t width) {
  // Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is
  // two bytes but one character, so width 8 puts 7 spaces before it.
  std::size_t points = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++points;
  // Text that fills the field is returned uncut. The comparison must come first, as width - points
  // is unsigned and would wrap round.
  return points >= width ? text : std::string(width - points, ' ') + text;
}

// Joins with single spaces: "a" and "b" give "[a b]", and no items give "[]".
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

std::string DumpText(const Dataset& dataset) {
  std::string text = "\n\t=================== Connections ======================";
  // The map is unordered, so the order of the connections can differ from one dump to the next.
  for (const auto& [clientID, connection] : dataset.Connections) {
    // The registry's connect id and the session's own are both printed, so a difference between
    // them shows up in the dump.
    const SessionState& info = SessionState::Of(*connection->Session);
    // A session without event metadata shows "null".
    std::string metadata =
        info.EventMetaData ? common::json::Encode(*info.EventMetaData) : std::string("null");
    text += fmt::format(
        "\n\t\t=============== Connection [{}] ==================\n\t\t\tconnectID                 "
        ": "
        "{}\n\t\t\tsessionInfo.ClientID      : {}\n\t\t\tsessionInfo.ConnectID     : "
        "{}\n\t\t\tsessionInfo.Role          : {}\n\t\t\tsessionInfo.EventMetaData : {}",
        clientID, connection->ConnectID, info.ClientID, info.ConnectID, info.Role, metadata);
  }
  text += fmt::format(
      "\n\n\tTotal number of connections: {}\n\n\n\t==================== Meetings "
      "========================",
      dataset.Connections.size());
  for (const auto& [connectID, found] : dataset.Meetings) {
    text += fmt::format(
        "\n\t\t=============== Meeting [{}] ==================\n\t\t\tChair       : "
        "{}\n\t\t\tNormal      : {}\n\t\t\tResolution  : {}\n\t\t\tFrameRate   : "
        "{}\n\t\t\tUserIDMap -------------------------",
        connectID, List(found->Chair), List(found->Normal), found->VideoQuality.Resolution,
        found->VideoQuality.FrameRate);
    if (found->UserIDMap.empty()) {
      text += "\n\t\t\t\tNo Item";
    } else {
      text += "\n\t\t\t\t[clientID]           : [userID]";
      for (const auto& [client, user] : found->UserIDMap)
        text += fmt::format("\n\t\t\t\t{} : {}", client, PadLeft(user, 8));
    }
    text += "\n\t\t\tWebRTCStatus -------------------------";
    for (const auto& status : found->WebRTCStatus) {
      text += fmt::format("\n\t\t\t\tID: {}\n\t\t\t\tOfferTo -------------------------", status.ID);
      if (status.OfferTo.empty()) {
        text += "\n\t\t\t\t\tNo Item";
      } else {
        text += "\n\t\t\t\t\t[clientID]           : [state]";
        for (const auto& [peer, state] : status.OfferTo)
          text += fmt::format("\n\t\t\t\t\t{} : {}", peer, PadLeft(state, 7));
      }
      text += "\n\t\t\t\t---------------------------------\n\t\t\t\t";
    }
  }
  text += fmt::format("\n\n\tTotal number of meetings: {}\n\t", dataset.Meetings.size());
  return text;
}

void LoggingData(const Dataset& dataset, const integratedServer::Session& session,
                 std::source_location where) {
  // DumpText does not lock by itself. This lock lasts to the end of the function, so writers to
  // the registry also wait while the text is being logged.
  std::shared_lock lock(dataset.Mutex);
  std::string text = DumpText(dataset);
  logger::PrintWithCallStack(where, "debug", "{}", text);
}

}  // namespace webmeeting
