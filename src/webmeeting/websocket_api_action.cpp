// The dispatcher of web meeting messages.
#include <fmt/format.h>

#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "webmeeting/dump.hpp"
#include "webmeeting/websocket_api.hpp"

namespace webmeeting {
namespace {

using SyncHandler = HandlerResult (*)(const Context&, const SessionPtr&, const Object&);

// Picks the handler for an action, or null, which Action answers with UNKNOWN_ACTION. The three
// relayed actions share one handler, which reads the action again from the message.
SyncHandler Find(const std::string& action) {
  if (action == "offer" || action == "answer" || action == "exchange_candidate")
    return ExchangeWebRTCInfo;
  if (action == "get_offerable_clients") return GetOfferableClients;
  if (action == "webrtc_started") return WebRTCStarted;
  if (action == "stop_webrtc") return StopWebRTC;
  if (action == "request_video_quality") return RequestVideoQuality;
  if (action == "await_request") return AwaitRequest;
  if (action == "await_response") return AwaitResponse;
  return nullptr;
}

}  // namespace

boost::asio::awaitable<void> Action(const Context& context, const SessionPtr& session,
                                    const Object& message, const std::string& action) {
  HandlerResult result;
  // Tested before the handlers, so a diagnostic name equal to a handler's action hides that
  // handler. Without the emptiness test an empty action would match an unset name.
  if (!context.diagnosticAction.empty() && action == context.diagnosticAction) {
    LoggingData(*context.dataset, *session);
    co_return;
  }
  // Kept out of Find because Connect is a coroutine and has to be awaited, while the others return
  // their result directly.
  if (action == "connect") {
    result = co_await Connect(context, session, message);
  } else if (auto handler = Find(action)) {
    result = handler(context, session, message);
  } else {
    result = HandlerResult::Fail(Reply::Failure("UNKNOWN_ACTION", action),
                                 logger::ErrorWithLogf("unknown action: [{}]", action));
  }
  Answer(session, result);
}

void Answer(const SessionPtr& session, HandlerResult& result) {
  // The error is logged even when the handler has replied itself; only the write is skipped.
  if (result.error) logger::Print("error", result.error->text);
  if (result.replied) return;
  // Set last, so it overrides a "result" the handler may have put in.
  result.reply.Set("result", common::json::Value(result.error ? "ng" : "ok"));
  session->Write(result.reply.Encode());
}

}  // namespace webmeeting
