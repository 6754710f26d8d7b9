// The browser side of GPT collaboration: the authentication deadline, the
// message dispatch with its one action "connect", and the end of a
// connection.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gptcollaboration/dataset.hpp"

namespace gptcollaboration {

using common::json::Object;

// Starts the deadline: when it passes before a "connect", "AUTH_TIMEOUT" is
// written and the session closed.
void StartAuthTimer(const SessionPtr& session, std::chrono::steady_clock::duration deadline);
// Stops a pending deadline, leaving the key present and empty; false when
// the session holds no running timer.
bool StopAuthTimer(const SessionPtr& session);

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

// Registers the session under "user_id" with its "session_id" (exclusive
// lock inside). A repeated "connect" with another user id moves it.
ConnectResult Connect(Dataset& dataset, const SessionPtr& session, const Object& message);

// The session has closed: stops the deadline and removes it from the
// registry (exclusive lock inside).
void Disconnect(Dataset& dataset, const SessionPtr& session);

// The text with the value of every "session_id" member replaced by a mask,
// valid JSON or not, the key matched with its escapes decoded
// ("session\u005fid" too): received texts are logged only this way.
std::string MaskSessionID(std::string_view text);

}  // namespace gptcollaboration
