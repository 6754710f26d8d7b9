/*
 * Carries a session through its authentication deadline, its messages and its removal. OnConnect
 * arms a timer and stores it on the session under kAuthTimer; the stored value decides whether an
 * expiry still counts, and timerMutex guards the accesses to it here. OnMessage hands decoded
 * payloads to Action. OnDisconnect cancels the timer, clears the registry and then notifies
 * presenters.
 */
#include "smartviewer/smartviewer.hpp"

#include <algorithm>
#include <mutex>

#include "config/websocket_log.hpp"
#include "logger/logger.hpp"
#include "smartviewer/connection.hpp"
#include "smartviewer/mask.hpp"
#include "smartviewer/notice.hpp"
#include "smartviewer/websocket_api.hpp"

namespace smartviewer {
namespace {

using integratedServer::Timer;

// The timer the session holds, or nullptr.
Timer HeldTimer(const integratedServer::Session& session) {
  // A missing key and a value of another type both give nullptr. Callers hold timerMutex, so the
  // answer stays valid while they act on it.
  auto held = session.Get(std::string(kAuthTimer));
  auto* timer = held ? std::get_if<Timer>(&*held) : nullptr;
  return timer ? *timer : nullptr;
}

}  // namespace

void OnConnect(const Context& context, const SessionPtr& session) {
  auto timer = std::make_shared<boost::asio::steady_timer>(session->Executor());
  timer->expires_after(context.authDeadline);
  // Held until the wait is armed: the expiry handler takes the same mutex, so it cannot look for
  // the timer before it is stored.
  std::lock_guard lock(*context.timerMutex);
  session->Set(std::string(kAuthTimer), timer);
  // The session holds the timer, and the timer holds its handler. Strong pointers in the handler
  // would close that cycle and keep both alive until the wait ends.
  std::weak_ptr<integratedServer::Session> weakSession = session;
  std::weak_ptr<boost::asio::steady_timer> weakTimer = timer;
  timer->async_wait(
      [weakSession, weakTimer, mutex = context.timerMutex](const boost::system::error_code& ec) {
        // A cancelled wait arrives here with an error code. An expiry already queued when the
        // timer is cancelled arrives without one, so the stored timer is compared as well.
        if (ec) return;
        std::lock_guard lock(*mutex);
        auto session = weakSession.lock();
        auto timer = weakTimer.lock();
        // A stopped timer has been replaced by an empty value: it never acts.
        if (!session || !timer || HeldTimer(*session) != timer) return;
        config::OutputWebSocketLogf("Start connection closing. reason: [not auth] RemoteAddr: [{}]",
                                    common::http::FormatEndpoint(session->Request().remote));
        session->Write(ErrorFrame("AUTH_TIMEOUT"));
        session->Close();
      });
}

boost::asio::awaitable<void> OnMessage(Context& context, const SessionPtr& session,
                                       std::string message) {
  auto decoded = common::json::DecodeObject(message);
  if (!decoded) {
    logger::Printf("error", "json parse error: {} remoteAddr: {}", MaskedMessage(message),
                   common::http::FormatEndpoint(session->Request().remote));
    co_return;
  }
  auto type = decoded->find("type");
  auto payload = decoded->find("payload");
  // The comparison with end() comes first because value() may only be called on a member that
  // exists. A missing payload is rejected here, one of the wrong type further down.
  if (type == decoded->end() || !type->value().is_string() || payload == decoded->end()) {
    logger::Printf("error", "json parse error(cast type to string): {} remoteAddr: {}",
                   MaskedMessage(message), common::http::FormatEndpoint(session->Request().remote));
    co_return;
  }
  if (!payload->value().is_object()) {
    logger::Print("error", "payload is not object.");
    co_return;
  }
  std::string name(type->value().get_string());
  // Both payload and name are held by this coroutine, so they outlive the awaited action.
  auto call = Action(context, session, payload->value().get_object(), name);
  Status result = co_await std::move(call);
  if (!result) logger::Print("info", result.error().text);
}

boost::asio::awaitable<void> OnDisconnect(Context& context, const SessionPtr& session) {
  // The timer of a session that never authenticated is stopped here; its
  // action would find the session gone anyway.
  {
    std::lock_guard lock(*context.timerMutex);
    // A wait still pending then completes with an error code, on which the handler returns at
    // once.
    if (Timer timer = HeldTimer(*session)) timer->cancel();
  }
  Removal removal = Delete(*context.dataset, session);
  {
    Dataset& dataset = *context.dataset;
    std::unique_lock lock(dataset.Mutex);
    auto entry = dataset.Connections.find(removal.userID);
    // With no entry for the user there is nothing to erase, and the presenters are not told
    // either.
    if (entry == dataset.Connections.end()) co_return;
    auto& list = entry->second;
    // Sessions are compared by pointer, so the user's other connections stay listed, and the entry
    // goes only with the last one.
    if (auto it = std::find(list.begin(), list.end(), session); it != list.end()) list.erase(it);
    if (list.empty()) dataset.Connections.erase(entry);
    if (config::DetailedWebSocketLog()) {
      if (dataset.Connections.empty()) {
        config::OutputWebSocketLogf("Nobody is connecting.");
      } else {
        for (const auto& [user, sessions] : dataset.Connections)
          config::OutputWebSocketLogf("user: [{}] connections: [{}]", user, sessions.size());
      }
    }
  }
  // Reached with the registry lock released, which ToMeeting needs in order to take it in shared
  // mode.
  if (removal.position == kPresenter) co_return;
  Object payload;
  payload["id"] = removal.userID;
  payload["state"] = "leave";
  ToMeeting(*context.dataset, removal.meetingID, kPresenter,
            "DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER", payload);
}

}  // namespace smartviewer
