// The browser side of GPT collaboration: the start of a connection, the
// message dispatch with its one action "connect", and the end of a
// connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gptcollaboration/dataset.hpp"

namespace gptcollaboration {

using common::json::Object;

// A new session: gives it its state, empty until "connect".
void OnConnect(const SessionPtr& session);

// One received text: decoded and dispatched by its "action"; undecodable
// text or a message without a text "action" is logged and not answered.
void OnMessageText(Dataset& dataset, const SessionPtr& session, std::string_view text);

// Runs the action and writes its reply with "status" "ok" or "ng".
void Action(Dataset& dataset, const SessionPtr& session, const Object& message,
            const std::string& action);

// The reply object (or none) and the error of "connect".
struct ConnectResult {
  std::optional<Object> reply;
  std::optional<common::Error> error;
};

// Stops the session's authentication deadline and registers the session
// under "user_id" with its "session_id" (exclusive lock inside). A repeated
// "connect" with another user id moves it.
ConnectResult Connect(Dataset& dataset, const SessionPtr& session, const Object& message);

// The session has closed: removes it from the registry (exclusive lock
// inside).
void Disconnect(Dataset& dataset, const SessionPtr& session);

// The text with the value of every "session_id" member replaced by a mask,
// valid JSON or not, the key matched with its escapes decoded
// ("session\u005fid" too): received texts are logged only this way.
std::string MaskSessionID(std::string_view text);

}  // namespace gptcollaboration
