#include "webhook_standin.hpp"

namespace support {

namespace {

HttpStandIn::Responder Adapt(WebhookStandIn::Responder responder) {
  return [responder = std::move(responder)](const RecordedRequest& request) {
    WebhookAnswer answer = responder(request);
    return StandInAnswer{answer.status, std::move(answer.body)};
  };
}

}  // namespace

WebhookStandIn::WebhookStandIn()
    : server_(Adapt([](const WebhookRequest&) { return WebhookAnswer{}; })) {}

void WebhookStandIn::SetResponder(Responder responder) {
  server_.SetResponder(Adapt(std::move(responder)));
}

}  // namespace support
