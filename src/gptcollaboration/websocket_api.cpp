#include "gptcollaboration/websocket_api.hpp"

#include <fmt/format.h>

#include <mutex>

#include "config/websocket_log.hpp"
#include "gptcollaboration/types.hpp"
#include "integratedServer/session_values.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"

namespace gptcollaboration {
namespace {

constexpr std::string_view kMask = "*****";

std::optional<std::string> StoredText(const integratedServer::Session& session,
                                      std::string_view key) {
  auto held = session.Get(std::string(key));
  const auto* text = held ? std::get_if<std::string>(&*held) : nullptr;
  if (!text) return std::nullopt;
  return *text;
}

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

std::string RemoteAddress(const integratedServer::Session& session) {
  const auto& remote = session.Request().remote;
  if (remote.address().is_v6())
    return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
  return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

std::string MaskSessionID(std::string_view text) {
  static constexpr std::string_view kKey = "\"session_id\"";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t key = text.find(kKey, pos);
    if (key == std::string_view::npos) break;
    std::size_t i = key + kKey.size();
    auto skipSpace = [&] {
      while (i < text.size() &&
             (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != ':') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    skipSpace();
    if (i >= text.size() || text[i] != '"') {
      out.append(text.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;  // past the opening quote
    out.append(text.substr(pos, i - pos));
    out.append(kMask);
    // Skip the value up to its closing quote (or the end of a broken text).
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    pos = std::min(i, text.size());
  }
  out.append(text.substr(pos));
  return out;
}

void StartAuthTimer(const SessionPtr& session, std::chrono::steady_clock::duration deadline) {
  auto timer = std::make_shared<boost::asio::steady_timer>(session->Executor());
  timer->expires_after(deadline);
  auto state = std::make_shared<SessionState>();
  state->authTimer = timer;
  session->SetFeatureState(state);
  std::weak_ptr<integratedServer::Session> weakSession = session;
  std::weak_ptr<SessionState> weakState = state;
  timer->async_wait([weakSession, weakState](const boost::system::error_code& ec) {
    if (ec) return;
    auto session = weakSession.lock();
    auto state = weakState.lock();
    if (!session || !state) return;
    {
      // A stopped deadline never acts, even when it had already fired.
      std::lock_guard lock(state->mutex);
      if (!state->authTimer) return;
      state->authTimer.reset();
    }
    config::OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]",
                                RemoteAddress(*session));
    session->Write(std::string("AUTH_TIMEOUT"));
    session->Close();
  });
}

bool StopAuthTimer(const SessionPtr& session) {
  auto* state = session->FeatureState<SessionState>();
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  if (!state->authTimer) return false;
  state->authTimer->cancel();
  state->authTimer.reset();
  return true;
}

void OnMessageText(Dataset& dataset, const SessionPtr& session, std::string_view text) {
  auto decoded = common::json::Decode(text);
  // The JSON text null stands for an empty object.
  if (decoded && decoded->is_null()) decoded = common::json::Value(Object());
  if (!decoded || !decoded->is_object()) {
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskSessionID(text),
                   RemoteAddress(*session));
    return;
  }
  const Object& message = decoded->get_object();
  auto action = message.find("action");
  if (action == message.end() || !action->value().is_string()) {
    logger::Printf("error", "no action parameters in the message: {} remoteAddr: {}",
                   MaskSessionID(text), RemoteAddress(*session));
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
  StopAuthTimer(session);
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

  std::unique_lock lock(dataset.Mutex);
  // A repeated "connect" with another user id moves the connection: it
  // leaves the earlier user's list, so it is never listed twice.
  std::optional<std::string> earlier = StoredText(*session, kUserID);
  if (earlier && *earlier != *userID) dataset.Remove(*earlier, session);
  session->Set(std::string(kUserID), *userID);
  session->Set(std::string(kSessionID), *sessionID);
  auto& list = dataset.Connections[*userID];
  if (std::find(list.begin(), list.end(), session) != list.end())
    return {MessageReply("session already connected"), std::nullopt};
  list.push_back(session);
  return {};
}

void Disconnect(Dataset& dataset, const SessionPtr& session) {
  StopAuthTimer(session);
  auto userID = integratedServer::GetStringFromSession(kUserID, *session);
  if (!userID) {
    logger::Print("error", "DisconnectError: 'user_id' not found in session data");
    return;
  }
  std::unique_lock lock(dataset.Mutex);
  if (!dataset.Connections.contains(*userID)) return;
  dataset.Remove(*userID, session);
  if (dataset.Connections.empty()) {
    config::OutputWebSocketLog("Nobody is connecting.");
    return;
  }
  if (!config::DetailedWebSocketLog()) return;
  for (const auto& [user, sessions] : dataset.Connections)
    config::OutputWebSocketLogf("user: [{}]", user);
}

}  // namespace gptcollaboration
