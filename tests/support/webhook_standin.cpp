/*
 * Answers webhook requests as a test directs. The handler refuses while a refusal period runs,
 * otherwise asks the responder, and keeps the bodies of accepted "connection.destroyed" events. It
 * shares one State with the methods, whose mutex guards the fields.
 */
#include "webhook_standin.hpp"

namespace support {

WebhookStandIn::WebhookStandIn()
    : state_(std::make_shared<State>()), server_([state = state_](const RecordedRequest& request) {
        std::unique_lock lock(state->mutex);
        if (std::chrono::steady_clock::now() < state->refuseUntil) {
          // The first refusal (0) closes, the second (1) answers 503; the count runs on into later
          // periods.
          bool close = state->refused++ % 2 == 0;
          return StandInAnswer{503, "refused", {}, close};
        }
        // The copy is called without the lock, so a responder may itself use this object's
        // methods.
        Responder responder = state->responder;
        lock.unlock();
        WebhookAnswer answer = responder ? responder(request) : WebhookAnswer{};
        if (!answer.close && answer.status >= 200 && answer.status <= 299 &&
            request.body.find(R"("type":"connection.destroyed")") != std::string::npos) {
          lock.lock();
          state->events.push_back(request.body);
          lock.unlock();
          state->changed.notify_all();
        }
        return StandInAnswer{answer.status, std::move(answer.body), {}, answer.close};
      }) {}

void WebhookStandIn::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

void WebhookStandIn::RefuseFor(std::chrono::milliseconds period) {
  std::lock_guard lock(state_->mutex);
  state_->refuseUntil = std::chrono::steady_clock::now() + period;
}

std::size_t WebhookStandIn::Refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

std::vector<std::string> WebhookStandIn::Events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

bool WebhookStandIn::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts from the start, so events accepted before the call satisfy it at once.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->events.size() >= count; });
}

}  // namespace support
