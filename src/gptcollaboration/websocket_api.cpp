#include "gptcollaboration/websocket_api.hpp"

#include <mutex>

#include "common/text.hpp"
#include "gptcollaboration/types.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"

namespace gptcollaboration {
namespace {

constexpr std::string_view kMask = "*****";

// The payload as log lines show it: printed form, without "session_id".
std::string PrintedWithoutSessionID(const Object& message) {
  Object copy = message;
  copy.erase(kSessionID);
  return Printed(common::json::Value(std::move(copy)));
}

Object MessageReply(std::string_view text) {
  Object reply;
  reply["message"] = text;
  return reply;
}

}  // namespace

std::string MaskSessionID(std::string_view text) {
  // The text is read as JSON tokens, valid JSON or not: a quoted text
  // followed by ":" is a key, compared after its escapes are decoded, so
  // that "session\u005fid" is found as well as "session_id".
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // The index of the closing quote of the quoted text that opens at `open`
  // (the text's size for a broken text); its bytes decoded into `decoded`,
  // an escape for a character outside ASCII as 0x80, which no key compared
  // here holds.
  auto closingQuote = [&](std::size_t open, std::string* decoded) {
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != '"') {
      if (text[i] != '\\') {
        if (decoded) decoded->push_back(text[i]);
        ++i;
        continue;
      }
      char e = i + 1 < text.size() ? text[i + 1] : '\0';
      if (e == 'u' && text.size() - i >= 6) {
        int code = 0;
        for (std::size_t k = i + 2; k < i + 6 && code >= 0; ++k) {
          int digit = common::HexValue(text[k]);
          code = digit < 0 ? -1 : code * 16 + digit;
        }
        if (decoded)
          decoded->push_back(code >= 0 && code < 0x80 ? static_cast<char>(code) : '\x80');
        i += 6;
        continue;
      }
      if (decoded) {
        constexpr std::string_view kFrom = "bfnrt", kTo = "\b\f\n\r\t";
        std::size_t named = kFrom.find(e);
        decoded->push_back(named == std::string_view::npos ? e : kTo[named]);
      }
      i += 2;
    }
    return std::min(i, text.size());
  };

  std::string out;
  std::size_t copied = 0;  // the text before this index is in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string key;
    std::size_t keyClose = closingQuote(i, &key);
    i = keyClose + 1;
    if (key != kSessionID) continue;
    std::size_t j = keyClose + 1;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != ':') continue;
    ++j;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') continue;
    // What stands between the value's quotes becomes the mask.
    std::size_t valueClose = closingQuote(j, nullptr);
    out.append(text.substr(copied, j + 1 - copied));
    out.append(kMask);
    copied = valueClose;
    i = valueClose + 1;
  }
  out.append(text.substr(copied));
  return out;
}

void OnConnect(const SessionPtr& session) {
  session->SetState(std::make_unique<SessionState>());
}

void OnMessageText(Dataset& dataset, const SessionPtr& session, std::string_view text) {
  auto decoded = common::json::Decode(text);
  // The JSON text null stands for an empty object.
  if (decoded && decoded->is_null()) decoded = common::json::Value(Object());
  if (!decoded || !decoded->is_object()) {
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskSessionID(text),
                   common::http::FormatEndpoint(session->Request().remote));
    return;
  }
  const Object& message = decoded->get_object();
  auto action = message.find("action");
  if (action == message.end() || !action->value().is_string()) {
    logger::Printf("error", "no action parameters in the message: {} remoteAddr: {}",
                   MaskSessionID(text), common::http::FormatEndpoint(session->Request().remote));
    return;
  }
  Action(dataset, session, message, std::string(action->value().get_string()));
}

void Action(Dataset& dataset, const SessionPtr& session, const Object& message,
            const std::string& action) {
  std::optional<Object> reply;
  std::optional<common::Error> error;
  if (action == "connect") {
    auto result = Connect(dataset, session, message);
    reply = std::move(result.reply);
    error = std::move(result.error);
  } else {
    reply = MessageReply("unknown action");
    error = logger::ErrorWithLogf("unknown action: [{}]", action);
  }
  if (!reply) reply.emplace();
  (*reply)["status"] = error ? "ng" : "ok";
  session->Write(common::json::Encode(*reply));
}

ConnectResult Connect(Dataset& dataset, const SessionPtr& session, const Object& message) {
  // Any "connect" ends the deadline, whatever becomes of it.
  session->StopAuthDeadline();
  auto userID = mapper::GetStringFromMap(kUserID, message);
  if (!userID) {
    logger::Printf("error", "user_id not found in sent data. payload: [{}]",
                   PrintedWithoutSessionID(message));
    return {MessageReply("user_id not found in sent data."), userID.error()};
  }
  auto sessionID = mapper::GetStringFromMap(kSessionID, message);
  if (!sessionID) {
    logger::Printf("error", "session_id not found in sent data. payload: [{}]",
                   PrintedWithoutSessionID(message));
    return {MessageReply("session_id not found in sent data."), sessionID.error()};
  }

  SessionState& state = SessionState::Of(*session);
  std::unique_lock lock(dataset.Mutex);
  // A repeated "connect" with another user id moves the connection: it
  // leaves the earlier user's list, so it is never listed twice.
  if (state.userID && *state.userID != *userID) dataset.Remove(*state.userID, session);
  state.userID = *userID;
  state.sessionID = std::move(*sessionID);
  auto& list = dataset.Connections[*userID];
  if (std::find(list.begin(), list.end(), session) != list.end())
    return {MessageReply("session already connected"), std::nullopt};
  list.push_back(session);
  return {};
}

void Disconnect(Dataset& dataset, const SessionPtr& session) {
  const std::optional<std::string>& userID = SessionState::Of(*session).userID;
  if (!userID) {
    logger::Print("error", "DisconnectError: 'user_id' not found in session data");
    return;
  }
  std::unique_lock lock(dataset.Mutex);
  if (!dataset.Connections.contains(*userID)) return;
  dataset.Remove(*userID, session);
  if (dataset.Connections.empty()) {
    logger::OutputWebSocketLog("Nobody is connecting.");
    return;
  }
  if (!logger::DetailedWebSocketLog()) return;
  for (const auto& [user, sessions] : dataset.Connections)
    logger::OutputWebSocketLogf("user: [{}]", user);
}

}  // namespace gptcollaboration
