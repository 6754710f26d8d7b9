// The dispatcher of web meeting messages.
#include <fmt/format.h>

#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "webmeeting/debug/logging_data.hpp"
#include "webmeeting/websocketAPI/websocket_api.hpp"

namespace webmeeting::websocketAPI {
namespace {

using SyncHandler = HandlerResult (*)(const Context&, const SessionPtr&, const Object&);

// Matches exactly and case-sensitively; a null return is how Action learns that no synchronous
// handler exists.
SyncHandler Find(const std::string& action) {
  if (action == "offer" || action == "answer" || action == "exchange_candidate")
    return exchangeWebRTCInfo;
  if (action == "get_offerable_clients") return getOfferableClients;
  if (action == "webrtc_started") return webRTCStarted;
  if (action == "stop_webrtc") return stopWebRTC;
  if (action == "request_video_quality") return requestVideoQuality;
  if (action == "await_request") return awaitRequest;
  if (action == "await_response") return awaitResponse;
  return nullptr;
}

}  // namespace

boost::asio::awaitable<void> Action(const Context& context, const SessionPtr& session,
                                    const Object& message, const std::string& action) {
  HandlerResult result;
  // Tested first, so a diagnostic name equal to a regular action would shadow it. While the
  // setting is empty, a message with an empty action falls through to UNKNOWN_ACTION. This path
  // returns without calling Answer.
  if (!context.diagnosticAction.empty() && action == context.diagnosticAction) {
    debug::LoggingData(*context.dataset, *session);
    co_return;
  }
  // connect is awaited, so it can't share the plain function pointer type that Find returns.
  if (action == "connect") {
    result = co_await connect(context, session, message);
  } else if (auto handler = Find(action)) {
    result = handler(context, session, message);
  } else {
    result = HandlerResult::Fail(Reply::Failure("UNKNOWN_ACTION", action),
                                 logger::ErrorWithLogf("unknown action: [{}]", action));
  }
  Answer(session, result);
}

void Answer(const SessionPtr& session, HandlerResult& result) {
  // Logged before the replied check, so a handler that has already answered still gets its error
  // recorded.
  if (result.error) logger::Print("error", result.error->text);
  if (result.replied) return;
  // The error alone decides the outcome: an unknown action carries one and goes out as "ng".
  result.reply.Set("result", common::json::Value(result.error ? "ng" : "ok"));
  session->Write(result.reply.Encode());
}

}  // namespace webmeeting::websocketAPI
