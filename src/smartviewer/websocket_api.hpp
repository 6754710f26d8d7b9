// The smart viewer's messages: the dispatcher and its handlers.
//
// Every handler takes the shared context (with the registry), the sending
// session and the payload object, and returns its error; to fail with a
// text is to write it to "error" and return it. The synchronisation
// handlers (pointer, document view, memos, synchronisation data) trim the
// payload in place before they pass it on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "smartviewer/context.hpp"

namespace smartviewer {

using common::Status;
using common::json::Object;

// Calls the handler of the message type; an unknown type fails with "type
// %s is not found. remoteAddr: %s".
boost::asio::awaitable<Status> Action(Context& context, const SessionPtr& session, Object& payload,
                                      const std::string& type);

// ---- meeting control ------------------------------------------------------

boost::asio::awaitable<Status> Auth(Context& context, const SessionPtr& session,
                                    const Object& payload);
boost::asio::awaitable<Status> JoinMeeting(Context& context, const SessionPtr& session,
                                           const Object& payload);
Status LeaveMeeting(Context& context, const SessionPtr& session, const Object& payload);
boost::asio::awaitable<Status> ChangeMeetingState(Context& context, const SessionPtr& session,
                                                  const Object& payload);
boost::asio::awaitable<Status> StartMeeting(Context& context, const SessionPtr& session,
                                            const Object& notice);
Status AssignPresenter(Context& context, const SessionPtr& session, const Object& payload);

struct Credentials {
  std::string sessionID;
  std::string token;
};
common::Result<Credentials> GetSession(const Object& payload);

// ---- synchronisation ------------------------------------------------------

Status ChangePointerColor(Context& context, const SessionPtr& session, Object& payload);
Status ChangePointerPosition(Context& context, const SessionPtr& session, Object& payload);
Status ChangePointerSize(Context& context, const SessionPtr& session, Object& payload);
Status ChangePointerStatus(Context& context, const SessionPtr& session, Object& payload);
Status UpdateSharedDocument(Context& context, const SessionPtr& session, Object& payload);
Status TogglePresenterMemoVisibility(Context& context, const SessionPtr& session, Object& payload);
Status UpdateSharedMemo(Context& context, const SessionPtr& session, Object& payload,
                        std::string_view operation);
Status GetSyncData(Context& context, const SessionPtr& session, Object& payload);

void UpdatePointerSyncInformation(Dataset& dataset, const std::string& meetingID,
                                  std::string_view member, common::json::Value value);

}  // namespace smartviewer
