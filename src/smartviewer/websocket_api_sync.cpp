// The synchronisation handlers: pointer, shared document view, memo
// visibility, freehand memos and the synchronisation data on request. Each
// checks the sender's role, validates and trims the payload, sends it on
// and, for the view state, records the latest value in the meeting's
// SyncInformation.
#include <cmath>
#include <mutex>

#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"
#include "smartviewer/notice.hpp"
#include "smartviewer/session_state.hpp"
#include "smartviewer/websocket_api.hpp"

namespace smartviewer {
namespace {

namespace json = common::json;

// These helpers write the log line and return the error, so callers return the result as it is and
// must not log it again.
common::Error NotNumber(std::string_view name) {
  return logger::ErrorWithLogf("\"{}\" is not number.", name);
}
common::Error NotString(std::string_view name) {
  return logger::ErrorWithLogf("\"{}\" is not string.", name);
}
common::Error NotObject(std::string_view name) {
  return logger::ErrorWithLogf("\"{}\" is not object.", name);
}
common::Error Missing() {
  return logger::ErrorWithLog("Parameters are missing.");
}

// A number cut to an integer toward zero. A value that is not finite or
// lies outside the signed 64-bit range has no such integer: refused.
std::optional<json::Value> Truncated(const json::Value& value) {
  // A string such as "5" is refused, not converted.
  if (!value.is_number()) return std::nullopt;
  double d = value.to_number<double>();
  // The lower bound is included and the upper one is not: -2^63 fits a signed 64-bit integer,
  // while 2^63 is one too many. Both are exact as doubles, so the comparison does not round.
  if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  // The integer is stored as a double again: 2.9 becomes 2 and -2.9 becomes -2. Above 2^53 a
  // double cannot hold every integer, so such values may be rounded.
  return json::Value(static_cast<double>(mapper::ToInt(value).first));
}

// The common opening of the presenter handlers: the meeting id of a
// presenter.
common::Result<std::string> PresenterMeeting(const integratedServer::Session& session) {
  // Tests the meeting before the role, so a session outside a meeting gets the error about the
  // missing id. The id comes back as a string of its own, which stays usable if the session's
  // state changes later.
  const SessionState& state = SessionState::Of(session);
  auto meetingID = Present(state.meetingID, kMeetingID);
  if (!meetingID) return logger::ErrorWithLog(meetingID.error().text);
  if (!state.presenter)
    return logger::ErrorWithLogf("{} is not presenter.", state.userID.value_or(std::string()));
  return meetingID;
}

// The websocket-log line with the meeting's synchronisation data.
void LogSyncInformation(const Dataset& dataset, const std::string& meetingID) {
  // Tested first, so that without detailed logging neither the lock is taken nor the data printed.
  // This function locks the dataset itself: callers must have released their own lock.
  if (!logger::DetailedWebSocketLog()) return;
  std::shared_lock lock(dataset.Mutex);
  const Meeting* meeting = dataset.FindMeeting(meetingID);
  json::Value sync = meeting ? json::Value(meeting->SyncInformation) : json::Value(json::Object());
  logger::OutputWebSocketLogf("meeting: [{}] SyncInformation: [{}]", meetingID,
                              json::Printed(sync));
}

// Keeps the numbers "x" and "y" (or "width" and "height") of a nested
// object, counting them; other members are dropped.
common::Status KeepPair(json::Object& object, std::string_view first, std::string_view second,
                        int& count) {
  // The result is built aside and replaces the object only at the end, so an error leaves the
  // object as it was. The count runs on across calls; a missing member is not an error here but
  // shows up in the caller's total.
  json::Object kept;
  for (auto& member : object) {
    if (member.key() != first && member.key() != second) continue;
    if (!member.value().is_number()) return NotNumber(member.key());
    kept[member.key()] = member.value();
    ++count;
  }
  object = std::move(kept);
  return common::Ok();
}

// The single pointer member of `payload` (color or position), trimmed by
// `trim`; the pointer handlers send it and store it.
template <class Trim>
Status PointerObject(Context& context, const SessionPtr& session, Object& payload,
                     std::string_view member, std::string_view noticeType, int needed, Trim trim) {
  // The role is checked before the payload is looked at, so a sender who is not presenter gets
  // that error whatever the message holds.
  auto meetingID = PresenterMeeting(*session);
  if (!meetingID) return meetingID.error();
  Object trimmed;
  int count = 0;
  for (auto& entry : payload) {
    // Other members are skipped and do not reach the attendees, because the payload is replaced by
    // the trimmed object below.
    if (entry.key() != member) continue;
    if (!entry.value().is_object()) return NotObject(member);
    json::Object inner = std::move(entry.value().get_object());
    if (auto status = trim(inner, count); !status) return status;
    trimmed[member] = std::move(inner);
  }
  // This also catches a payload without the member: the count stays 0, and both callers need more
  // than that.
  if (count < needed) return Missing();
  payload = std::move(trimmed);
  ToMeeting(*context.dataset, *meetingID, kAttendee, noticeType, payload);
  // The at() call cannot fail: a sufficient count means the loop has stored the member. The
  // trimmed value is sent first and then kept for those who join or ask later.
  UpdatePointerSyncInformation(*context.dataset, *meetingID, member, payload.at(member));
  LogSyncInformation(*context.dataset, *meetingID);
  return common::Ok();
}

}  // namespace

// Sets one member of the "pointer" object and leaves the others, so colour, position, size and
// status add up to one state. A meeting that is not found is ignored. It takes the dataset lock
// itself, so callers must not hold it.
void UpdatePointerSyncInformation(Dataset& dataset, const std::string& meetingID,
                                  std::string_view member, json::Value value) {
  std::unique_lock lock(dataset.Mutex);
  Meeting* meeting = dataset.FindMeeting(meetingID);
  if (!meeting) return;
  if (!meeting->SyncInformation.contains("pointer"))
    meeting->SyncInformation["pointer"] = json::Object();
  json::Value& pointer = meeting->SyncInformation["pointer"];
  // Something other than an object under "pointer" is logged and left alone; calling get_object on
  // it would not be valid.
  if (!pointer.is_object()) {
    auto read = mapper::GetMapFromMap("pointer", meeting->SyncInformation);
    logger::Print("error", read ? std::string() : read.error().text);
    return;
  }
  pointer.get_object()[member] = std::move(value);
}

// Needs r, g and b, which are counted to 3; "a" is optional and uncounted. For example {"r":
// 254.9, "g": 0, "b": 10, "a": 0.5} is sent as r 254, g 0, b 10, a 0.5, while a colour without "b"
// reaches only 2 and fails.
Status ChangePointerColor(Context& context, const SessionPtr& session, Object& payload) {
  return PointerObject(context, session, payload, "color",
                       "PresenterPointer/RECEIVE_CHANGE_POINTER_COLOR", 3,
                       [](json::Object& color, int& count) -> Status {
                         json::Object kept;
                         for (auto& member : color) {
                           std::string_view key = member.key();
                           if (key.size() != 1) continue;
                           if (key == "r" || key == "g" || key == "b") {
                             auto integer = Truncated(member.value());
                             if (!integer) return NotNumber(key);
                             kept[key] = std::move(*integer);
                             ++count;
                           } else if (key == "a") {
                             // Alpha is kept as sent: cutting it to an integer would turn 0.5 into
                             // 0.
                             if (!member.value().is_number()) return NotNumber(key);
                             kept[key] = member.value();
                           }
                         }
                         color = std::move(kept);
                         return common::Ok();
                       });
}

// Both coordinates are required and keep their fractions; {"x": 1.5} counts 1 of 2 and fails.
Status ChangePointerPosition(Context& context, const SessionPtr& session, Object& payload) {
  return PointerObject(
      context, session, payload, "position", "PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION", 2,
      [](json::Object& position, int& count) { return KeepPair(position, "x", "y", count); });
}

Status ChangePointerSize(Context& context, const SessionPtr& session, Object& payload) {
  auto meetingID = PresenterMeeting(*session);
  if (!meetingID) return meetingID.error();
  // Reports a missing or wrongly typed level and makes the at() below certain to find the key. The
  // value itself is taken from the payload again, because Truncated works on the JSON value.
  auto read = mapper::GetNumberFromMap("sizeLevel", payload);
  if (!read) return logger::ErrorWithLog(read.error().text);
  auto sizeLevel = Truncated(payload.at("sizeLevel"));
  if (!sizeLevel) return NotNumber("sizeLevel");
  Object notice;
  // Copied here and moved only in the last use below, so the notice and the stored state hold the
  // same level.
  notice["sizeLevel"] = *sizeLevel;
  ToMeeting(*context.dataset, *meetingID, kAttendee,
            "PresenterPointer/RECEIVE_CHANGE_POINTER_SIZE_LEVEL", notice);
  UpdatePointerSyncInformation(*context.dataset, *meetingID, "sizeLevel", std::move(*sizeLevel));
  LogSyncInformation(*context.dataset, *meetingID);
  return common::Ok();
}

// Sends a fresh notice with only "isActive", so other members of the payload are not passed on.
Status ChangePointerStatus(Context& context, const SessionPtr& session, Object& payload) {
  auto meetingID = PresenterMeeting(*session);
  if (!meetingID) return meetingID.error();
  auto isActive = mapper::GetBooleanFromMap("isActive", payload);
  if (!isActive) return logger::ErrorWithLog(isActive.error().text);
  Object notice;
  notice["isActive"] = *isActive;
  ToMeeting(*context.dataset, *meetingID, kAttendee,
            "PresenterPointer/RECEIVE_CHANGE_POINTER_STATUS", notice);
  UpdatePointerSyncInformation(*context.dataset, *meetingID, "isActive", json::Value(*isActive));
  LogSyncInformation(*context.dataset, *meetingID);
  return common::Ok();
}

// Every part of the view must come in one message, because the stored pane is replaced as a whole
// and not merged. Values are moved out of the payload as they are accepted, so after an error it
// may be partly emptied and should not be used again.
Status UpdateSharedDocument(Context& context, const SessionPtr& session, Object& payload) {
  auto meetingID = PresenterMeeting(*session);
  if (!meetingID) return meetingID.error();
  // "trimmed" is what the attendees receive; "pane" is what the meeting remembers. They differ in
  // the file and page numbers, which go into the notice only.
  Object pane, trimmed;
  int count = 0;
  for (auto& member : payload) {
    std::string_view key = member.key();
    json::Value& value = member.value();
    if (key == "scale") {
      if (!value.is_number()) return NotNumber(key);
      pane[key] = value;
      trimmed[key] = value;
      ++count;
    } else if (key == "fitMode") {
      if (!value.is_string()) return NotString(key);
      pane[key] = value;
      trimmed[key] = value;
      ++count;
    } else if (key == "position" || key == "sharedResolution") {
      if (!value.is_object()) return NotObject(key);
      bool isPosition = key == "position";
      json::Object& inner = value.get_object();
      if (auto status =
              KeepPair(inner, isPosition ? "x" : "width", isPosition ? "y" : "height", count);
          !status)
        return status;
      // Copied for the pane first, then moved into the notice; the other order would store an
      // emptied object.
      pane[key] = inner;
      trimmed[key] = std::move(inner);
    } else if (key == "fileNumber" || key == "pageNumber") {
      auto integer = Truncated(value);
      if (!integer) return NotNumber(key);
      trimmed[key] = std::move(*integer);
      ++count;
    }
  }
  // The eight are scale, fitMode, two numbers in position, two in sharedResolution, fileNumber and
  // pageNumber. A position without "y" therefore ends at 7 and is refused.
  if (count < 8) return Missing();
  payload = std::move(trimmed);
  {
    // The lock ends with this block, before ToMeeting and LogSyncInformation; the latter takes the
    // same mutex and could not while it is held here.
    std::unique_lock lock(context.dataset->Mutex);
    if (Meeting* meeting = context.dataset->FindMeeting(*meetingID))
      meeting->SyncInformation["pane"] = std::move(pane);
  }
  ToMeeting(*context.dataset, *meetingID, kAttendee,
            "DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT", payload);
  LogSyncInformation(*context.dataset, *meetingID);
  return common::Ok();
}

// Stores the same object it sends, so a later joiner finds under "freehandMemo" what the attendees
// were told.
Status TogglePresenterMemoVisibility(Context& context, const SessionPtr& session, Object& payload) {
  auto meetingID = PresenterMeeting(*session);
  if (!meetingID) return meetingID.error();
  auto visibility = mapper::GetBooleanFromMap("visibility", payload);
  if (!visibility) return logger::ErrorWithLog(visibility.error().text);
  Object notice;
  notice["visibility"] = *visibility;
  {
    std::unique_lock lock(context.dataset->Mutex);
    // Assigned as a whole, replacing the earlier visibility; the "pane" and "pointer" entries are
    // untouched.
    if (Meeting* meeting = context.dataset->FindMeeting(*meetingID))
      meeting->SyncInformation["freehandMemo"] = notice;
  }
  ToMeeting(*context.dataset, *meetingID, kAttendee,
            "FreehandMemo/RECEIVE_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY", notice);
  return common::Ok();
}

// Unlike the pointer and view handlers, this one asks for a login and a meeting but not for the
// presenter role. The memo is only passed on: nothing of it is kept in SyncInformation.
Status UpdateSharedMemo(Context& context, const SessionPtr& session, Object& payload,
                        std::string_view operation) {
  const SessionState& state = SessionState::Of(*session);
  auto userID = Present(state.userID, kUserID);
  if (!userID) return logger::ErrorWithLog(userID.error().text);
  // Guests are turned away before the meeting is looked at, so they get this error even outside a
  // meeting.
  if (state.userType == "guest")
    return logger::ErrorWithLogf("flash share user can't update shared memo. id: [{}]", *userID);
  auto meetingID = Present(state.meetingID, kMeetingID);
  if (!meetingID) return logger::ErrorWithLog(meetingID.error().text);

  const bool add = operation == "add";
  Object trimmed;
  int count = 0;
  for (auto& member : payload) {
    std::string_view key = member.key();
    json::Value& value = member.value();
    if (key == "owner") {
      if (!value.is_object()) return NotObject(key);
      json::Object& owner = value.get_object();
      auto id = owner.find("id");
      // An owner that is sent must carry the sender's own id, as a string; a different id ends the
      // whole message, not just this member.
      if (id == owner.end() || !id->value().is_string() || id->value().get_string() != *userID)
        return logger::ErrorWithLog("\"id\" is invalid.");
      ++count;
      auto name = owner.find("name");
      if (name == owner.end() || !name->value().is_string()) return NotString("name");
      ++count;
      trimmed[key] = std::move(value);
    } else if (key == "module" || key == "dataId" || key == "id") {
      if (!value.is_string()) return NotString(key);
      trimmed[key] = std::move(value);
      ++count;
    } else if (key == "fabricData") {
      // Adding needs the drawing data and deleting needs the names. The member that belongs to the
      // other operation is dropped without a type check and does not count.
      if (!add) continue;
      if (!value.is_string()) return NotString(key);
      trimmed[key] = std::move(value);
      ++count;
    } else if (key == "fabricNames") {
      if (add) continue;
      if (!value.is_array()) return logger::ErrorWithLogf("\"{}\" is not array.", key);
      trimmed[key] = std::move(value);
      ++count;
    } else if (key == "fileNumber" || key == "pageNumber") {
      // A value of the wrong type is reported with its content and kind; a number that has no
      // 64-bit integer fails in the next step with the shorter text.
      if (!value.is_number())
        return logger::ErrorWithLogf("\"{}\" is invalid. {} : {}", key, json::Printed(value),
                                     json::KindName(value));
      auto integer = Truncated(value);
      if (!integer) return NotNumber(key);
      trimmed[key] = std::move(*integer);
      ++count;
    }
  }
  if (count < 6) return Missing();
  payload = std::move(trimmed);
  ToMeeting(
      *context.dataset, *meetingID, "all",
      add ? "FreehandMemo/RECEIVE_ADD_FREEHAND_MEMO" : "FreehandMemo/RECEIVE_DELETE_FREEHAND_MEMO",
      payload, session);
  return common::Ok();
}

// Answers only the caller, and any member may ask, since the role is not tested. A meeting with
// nothing stored yet gives an empty object, where JoinMeeting would send a frame without payload.
Status GetSyncData(Context& context, const SessionPtr& session, Object&) {
  auto meetingID = Present(SessionState::Of(*session).meetingID, kMeetingID);
  if (!meetingID) return logger::ErrorWithLog(meetingID.error().text);
  // A shared lock is enough for reading. It is held until the frame has been built, so the answer
  // shows one consistent state.
  std::shared_lock lock(context.dataset->Mutex);
  const Meeting* meeting = context.dataset->FindMeeting(*meetingID);
  if (!meeting) return logger::ErrorWithLog("getsync: no meeting");
  session->Write(Frame("DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA", meeting->SyncInformation));
  return common::Ok();
}

}  // namespace smartviewer
