// The dispatcher and the meeting control handlers: authentication, joining,
// leaving, meeting operations and presenter hand-over.
#include "smartviewer/websocket_api.hpp"

#include <boost/asio/post.hpp>
#include <mutex>

#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"
#include "smartviewer/connection.hpp"
#include "smartviewer/mask.hpp"
#include "smartviewer/notice.hpp"
#include "smartviewer/session_state.hpp"

namespace smartviewer {
namespace {

namespace json = common::json;

// Type names of notices sent from more than one place: the enter and leave notices share the
// first, and the four meeting operations share the second.
constexpr std::string_view kTypeConnectedUser =
    "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER";
constexpr std::string_view kTypeOperation = "DocumentViewer/Meeting/RECEIVE_OPERATION_MEETING";

// Fails with the text: written to "error" and returned.
common::Error Fail(const common::Error& error) {
  // ErrorWithLog writes the line and builds the returned error in one call, so an error already
  // logged elsewhere must not pass through here, or it appears twice.
  return logger::ErrorWithLog(error.text);
}

// Sends the error frame, closes the connection when asked, and fails with
// the error (logged unless it was logged where it was found).
common::Error Refuse(const SessionPtr& session, std::string_view code, bool close,
                     const common::Error& error, bool logged) {
  // The frame is written before Close is called, so the client can be told the code ahead of the
  // disconnect. Without close the session stays usable and the client may send the same message
  // again.
  session->Write(ErrorFrame(code));
  if (close) session->Close();
  // Callers pass true for errors that came back from GetFromCGI and false for those they found
  // themselves in the answer.
  return logged ? error : Fail(error);
}

// The payload of the enter and leave notices, for example {"id": "u7", "state": "enter"}.
Object ConnectedUser(const std::string& userID, std::string_view state) {
  Object payload;
  payload["id"] = userID;
  payload["state"] = state;
  return payload;
}

}  // namespace

// Compares the type exactly and returns the chosen handler's status. The dispatcher tests neither
// login nor role, so a new handler must check the session state itself. The payload is taken by
// reference and has to outlive the coroutine, which can suspend in the handlers that are awaited.
boost::asio::awaitable<Status> Action(Context& context, const SessionPtr& session, Object& payload,
                                      const std::string& type) {
  // The pointer and document messages come most often: tested first.
  if (type == "PresenterPointer/SEND_CHANGE_POINTER_POSITION")
    co_return ChangePointerPosition(context, session, payload);
  if (type == "PresenterPointer/SEND_CHANGE_POINTER_COLOR")
    co_return ChangePointerColor(context, session, payload);
  if (type == "PresenterPointer/SEND_CHANGE_POINTER_SIZE_LEVEL")
    co_return ChangePointerSize(context, session, payload);
  if (type == "PresenterPointer/SEND_CHANGE_POINTER_STATUS")
    co_return ChangePointerStatus(context, session, payload);
  if (type == "DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT")
    co_return UpdateSharedDocument(context, session, payload);
  // One handler serves both memo messages; the last argument decides which fabric member counts
  // and which notice goes out.
  if (type == "FreehandMemo/SEND_ADD_FREEHAND_MEMO")
    co_return UpdateSharedMemo(context, session, payload, "add");
  if (type == "FreehandMemo/SEND_DELETE_FREEHAND_MEMO")
    co_return UpdateSharedMemo(context, session, payload, "delete");
  if (type == "FreehandMemo/SEND_TOGGLE_PRESENTER_PUBLIC_MEMO_VISIBILITY")
    co_return TogglePresenterMemoVisibility(context, session, payload);
  if (type == "DocumentViewer/Meeting/SEND_GET_SYNC_DATA")
    co_return GetSyncData(context, session, payload);
  // Login, joining and meeting operations are awaited because they can wait for a CGI answer; the
  // other handlers run to their end without suspending.
  if (type == "SEND_AUTH_INFO") co_return co_await Auth(context, session, payload);
  if (type == "DocumentViewer/Meeting/SEND_MEETING_INFO")
    co_return co_await JoinMeeting(context, session, payload);
  if (type == "DocumentViewer/Meeting/SEND_EXIT") co_return LeaveMeeting(context, session, payload);
  if (type == "DocumentViewer/Meeting/SEND_OPERATION_MEETING")
    co_return co_await ChangeMeetingState(context, session, payload);
  if (type == "DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER")
    co_return AssignPresenter(context, session, payload);
  // An unknown type only fails with a logged error: no frame is written to the client here and the
  // connection stays open.
  co_return logger::ErrorWithLogf("type {} is not found. remoteAddr: {}", type,
                                  common::http::FormatEndpoint(session->Request().remote));
}

// Reads the session id first, so a payload that lacks both values reports only that one. The text
// goes to the "debug" log here, and Auth writes it to "error" as well.
common::Result<Credentials> GetSession(const Object& payload) {
  auto sessionID = mapper::GetStringFromMap(kSessionID, payload);
  if (!sessionID) {
    logger::Print("debug", sessionID.error().text);
    return sessionID.error();
  }
  auto token = mapper::GetStringFromMap(kToken, payload);
  if (!token) {
    logger::Print("debug", token.error().text);
    return token.error();
  }
  return Credentials{std::move(*sessionID), std::move(*token)};
}

boost::asio::awaitable<Status> Auth(Context& context, const SessionPtr& session,
                                    const Object& payload) {
  // Unreadable credentials fail before the deadline is touched: the clock keeps running, and the
  // client can send a correct message on the same connection.
  auto credentials = GetSession(payload);
  if (!credentials) co_return Fail(credentials.error());

  // Once per session. A deadline that has passed stops nothing: the
  // session, closing already, goes on with the login.
  if (session->StopAuthDeadline() == integratedServer::AuthDeadline::kStopped) {
    session->Write(ErrorFrame("ALREADY_AUTHED"));
    session->Close();
    co_return logger::ErrorWithLogf("authentication refused: [ALREADY_AUTHED] RemoteAddr: [{}]",
                                    common::http::FormatEndpoint(session->Request().remote));
  }

  // The login is checked by asking the CGI for the login details with the client's own session id
  // and token.
  auto call = GetFromCGI(context.transport, context.cgiURL, kCmdLoginDetail, credentials->sessionID,
                         credentials->token);
  auto answer = co_await std::move(call);
  if (!answer) co_return Refuse(session, "AUTH_ERROR", true, answer.error(), true);

  // Both members are read before either is tested, so one error covers a missing id, a missing
  // type or both.
  auto userID = mapper::GetStringFromMap("id", *answer);
  auto userType = mapper::GetStringFromMap("user_type", *answer);
  if (!userID || !userType) {
    json::Value shown(*answer);
    MaskSecrets(shown);  // in case the answer repeats them
    // This error was found here and not in GetFromCGI, hence the false: Refuse still has to log
    // it.
    co_return Refuse(session, "AUTH_ERROR", true,
                     common::Error("user_data: [" + json::Printed(shown) + "]"), false);
  }

  // The state is filled only once the answer has passed every check, so a refused login leaves no
  // user id behind and JoinMeeting stops at its first test.
  SessionState& state = SessionState::Of(*session);
  state.sessionID = std::move(credentials->sessionID);
  state.token = std::move(credentials->token);
  // Copied, not moved, because the registration below still needs the id as its key; the user type
  // is not needed again and is moved.
  state.userID = *userID;
  state.userType = std::move(*userType);
  // One lock covers the answer frame and the registration. The session enters Connections after
  // RECEIVE_AUTH_INFO is written, so whoever finds it through that list writes to it later than
  // the login answer.
  std::unique_lock lock(context.dataset->Mutex);
  session->Write(BareFrame("RECEIVE_AUTH_INFO"));
  // A user may hold several connections. The subscript creates an empty list for the first one,
  // and later logins append to it.
  auto& list = context.dataset->Connections[*userID];
  list.push_back(session);
  logger::OutputWebSocketLogf("user: [{}] connections: [{}]", *userID, list.size());
  co_return common::Ok();
}

// Asks the CGI for the meeting's details, derives the role from them, records the session in the
// registry and answers with the current synchronisation data. Refusals in this handler keep the
// connection open, so the client can try again.
boost::asio::awaitable<Status> JoinMeeting(Context& context, const SessionPtr& session,
                                           const Object& payload) {
  SessionState& state = SessionState::Of(*session);
  auto userID = Present(state.userID, kUserID);
  if (!userID) co_return Fail(userID.error());
  auto module = mapper::GetStringFromMap("module", payload);
  if (!module) co_return Fail(module.error());
  auto meetingID = mapper::GetStringFromMap("id", payload);
  if (!meetingID) co_return Fail(meetingID.error());

  // A second join gets an error frame but returns Ok, and the session stays in its first meeting.
  // LeaveMeeting sets the id to an empty string, which passes this test, so leaving and then
  // joining again works.
  if (state.meetingID && !state.meetingID->empty()) {
    session->Write(ErrorFrame("ALREADY_MEETING_AUTHED"));
    logger::Printf("info", "Already entered the meeting. : userId: [{}] meeting [{}]", *userID,
                   *state.meetingID);
    co_return common::Ok();
  }

  // An empty "meeting_id" means "in no meeting": a member recorded under
  // an empty id could never be removed.
  if (meetingID->empty())
    co_return Refuse(session, "AUTH_MEETING_ERROR", false, common::Error("meeting id is empty."),
                     false);

  // Each parameter maps to a list of values; both lists hold one here.
  Params params{{"module", {*module}}, {"id", {*meetingID}}};
  auto call = GetFromCGI(context.transport, context.cgiURL, kCmdMeetingDetail, state.sessionID,
                         state.token, params);
  auto detail = co_await std::move(call);
  if (!detail) co_return Refuse(session, "AUTH_MEETING_ERROR", false, detail.error(), true);

  auto dataID = mapper::GetStringFromMap("data_id", *detail);
  if (!dataID) co_return Refuse(session, "AUTH_MEETING_ERROR", false, dataID.error(), false);
  // Kept for StartMeeting, which asks for the participants by this data id and not by the meeting
  // id.
  state.dataID = *dataID;
  auto presenterID = mapper::GetStringFromMap("presenter_id", *detail);
  if (!presenterID)
    co_return Refuse(session, "AUTH_MEETING_ERROR", false, presenterID.error(), false);
  // The CGI decides the role: with presenter_id "u7", user "u7" joins as presenter and user "u8"
  // as attendee.
  std::string position(*presenterID == *userID ? kPresenter : kAttendee);
  auto status = mapper::GetStringFromMap("current_status", *detail);
  if (!status) co_return Refuse(session, "AUTH_MEETING_ERROR", false, status.error(), false);

  // The meeting id and role are set after the last refusal, so a failed join does not make the
  // session look joined. They must also precede Save, which is given only the session and the
  // status and has no other source for them.
  state.module = *module;
  state.meetingID = *meetingID;
  state.presenter = position == kPresenter;
  Save(*context.dataset, session, *status);

  {
    // The meeting is looked up again under this lock, and the pointer may be used only while the
    // lock is held. A latecomer gets the stored view in the answer; a meeting with nothing stored
    // yet gives a frame without payload.
    std::unique_lock lock(context.dataset->Mutex);
    Meeting* meeting = context.dataset->FindMeeting(*meetingID);
    if (meeting && !meeting->SyncInformation.empty())
      session->Write(
          Frame("DocumentViewer/Meeting/RECEIVE_MEETING_INFO", meeting->SyncInformation));
    else
      session->Write(BareFrame("DocumentViewer/Meeting/RECEIVE_MEETING_INFO"));
    // Follows the status the CGI reported for this join: "begin" sets the flag, and any other text
    // clears it.
    if (meeting) meeting->InSession = *status == "begin";
  }

  // Presenters hear of arriving attendees; a presenter's own arrival is not announced.
  if (position == kAttendee)
    ToMeeting(*context.dataset, *meetingID, kPresenter, kTypeConnectedUser,
              ConnectedUser(*userID, "enter"));
  co_return common::Ok();
}

Status LeaveMeeting(Context& context, const SessionPtr& session, const Object&) {
  logger::Printf("ws", "Exit meeting. RemoteAddr: [{}]",
                 common::http::FormatEndpoint(session->Request().remote));
  // Delete hands back the meeting id, user id and role it removed. The notice below relies on
  // these, because the session's own state is cleared before it is sent.
  Removal removal = Delete(*context.dataset, session);
  // Leaving without being recorded in a meeting counts as success and sends nothing.
  if (!removal.found) return common::Ok();
  {
    SessionState& state = SessionState::Of(*session);
    std::unique_lock lock(context.dataset->Mutex);
    // An empty string stands for "in no meeting", the same test JoinMeeting makes.
    state.meetingID = std::string();
    state.presenter = false;
  }
  if (!removal.presenter)
    ToMeeting(*context.dataset, removal.meetingID, kPresenter, kTypeConnectedUser,
              ConnectedUser(removal.userID, "leave"));
  return common::Ok();
}

// Only a presenter may change the state. The in-session flag is updated first, then the notice
// goes out by one of two routes, depending on the operation.
boost::asio::awaitable<Status> ChangeMeetingState(Context& context, const SessionPtr& session,
                                                  const Object& payload) {
  const SessionState& state = SessionState::Of(*session);
  auto meetingID = Present(state.meetingID, kMeetingID);
  if (!meetingID) co_return Fail(meetingID.error());
  if (!state.presenter)
    co_return logger::ErrorWithLogf("{} is not presenter.", state.userID.value_or(std::string()));
  // Returned without an "error" line: it reaches the "info" line only.
  auto operation = mapper::GetStringFromMap("operation", payload);
  if (!operation) co_return operation.error();
  const std::string& op = *operation;
  if (op != "start" && op != "pause" && op != "resume" && op != "finish")
    co_return logger::ErrorWithLogf("invalid state: [{}]", op);

  {
    std::unique_lock lock(context.dataset->Mutex);
    // "start" and "resume" set the flag, "pause" and "finish" clear it. A meeting that is not
    // found is passed over and the notice is still sent.
    if (Meeting* meeting = context.dataset->FindMeeting(*meetingID))
      meeting->InSession = op == "start" || op == "resume";
  }

  auto subject = mapper::GetStringFromMap("subject", payload);
  Object notice;
  notice["operation"] = op;
  // The subject is optional: if it cannot be read, the notice carries an empty string.
  notice["subject"] = subject ? std::move(*subject) : std::string();
  // A start is addressed by user id to the participants the CGI lists, while the other three
  // operations go to the attendees of the meeting.
  if (op == "start") {
    // The notice lives in this coroutine's frame, so the reference stays valid until the call has
    // finished. The result is dropped because StartMeeting's errors are logged by then, and the
    // operation itself still returns Ok.
    auto call = StartMeeting(context, session, notice);
    (void)co_await std::move(call);
  } else {
    ToMeeting(*context.dataset, *meetingID, kAttendee, kTypeOperation, notice);
  }
  co_return common::Ok();
}

boost::asio::awaitable<Status> StartMeeting(Context& context, const SessionPtr& session,
                                            const Object& notice) {
  // A presenter has joined: its login and meeting are there.
  const SessionState& state = SessionState::Of(*session);
  Params params{{"module", {state.module}}, {"data_id", {state.dataID}}};
  auto call = GetFromCGI(context.transport, context.cgiURL, kCmdParticipantsList, state.sessionID,
                         state.token, params);
  auto answer = co_await std::move(call);
  if (!answer) co_return Refuse(session, "DENY_ACCESS_TO_MEETING", false, answer.error(), true);

  // The expected answer has the shape {"list": {"item": [{"id": "u1"}, {"id": "u2"}]}}; if either
  // level is missing, nobody is notified.
  auto list = mapper::GetMapFromMap("list", *answer);
  if (!list) co_return Fail(list.error());
  auto items = mapper::GetArrayFromMap("item", **list);
  if (!items) co_return Fail(items.error());
  for (const auto& item : **items) {
    // A malformed participant is logged and skipped, so one bad entry does not keep the notice
    // from the others.
    if (!item.is_object()) {
      logger::Printf("error", "participant is not object. {}", json::KindName(item));
      continue;
    }
    auto id = mapper::GetStringFromMap("id", item.get_object());
    if (!id) {
      logger::Print("error", id.error().text);
      continue;
    }
    ToUser(*context.dataset, *id, kTypeOperation, notice);
  }
  co_return common::Ok();
}

// Gives the presenter role to the user who sent the message; the payload is not read. Everything
// up to the new role happens under one lock, so other holders of the lock never see the hand-over
// half done.
Status AssignPresenter(Context& context, const SessionPtr& session, const Object&) {
  const SessionState& state = SessionState::Of(*session);
  auto userID = Present(state.userID, kUserID);
  if (!userID) return Fail(userID.error());
  auto meetingID = Present(state.meetingID, kMeetingID);
  if (!meetingID) return Fail(meetingID.error());
  {
    std::unique_lock lock(context.dataset->Mutex);
    Meeting* meeting = context.dataset->FindMeeting(*meetingID);
    if (!meeting) return logger::ErrorWithLog("User is not present at the meeting.");
    // Former presenters become attendees first, the caller included if it was one. With presenter
    // A and attendees B and C, a call by B gives attendees A, B and C, and then presenter B with
    // attendees A and C.
    for (auto& [presenterID, presenter] : meeting->Presenters) {
      SessionState::Of(*presenter).presenter = false;
      meeting->Attendees.insert_or_assign(presenterID, std::move(presenter));
    }
    // Cleared after the loop: the entries hold moved-from sessions by then, and erasing them
    // inside the loop would invalidate its iterator.
    meeting->Presenters.clear();
    if (auto it = meeting->Attendees.find(*userID); it != meeting->Attendees.end()) {
      // The session the meeting holds for the user: it may be a newer
      // connection of the caller's user that replaced the caller.
      SessionState::Of(*it->second).presenter = true;
      // The flag is set before this line because the move empties the entry, and the erase comes
      // last because it ends the iterator.
      meeting->Presenters.insert_or_assign(*userID, std::move(it->second));
      meeting->Attendees.erase(it);
    }
  }
  Object notice;
  notice["presenterId"] = *userID;
  // Posted, so the notice is sent after this handler has returned and not from inside it. The
  // lambda owns its meeting id and notice and holds its own dataset handle, so it needs nothing
  // from this call's frame.
  boost::asio::post(session->Executor(), [dataset = context.dataset, meetingID = *meetingID,
                                          notice = std::move(notice)] {
    ToMeeting(*dataset, meetingID, "all", "DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER",
              notice);
  });
  return common::Ok();
}

}  // namespace smartviewer
