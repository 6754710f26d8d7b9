/*
 * Accepts chat requests over HTTP and relays them in the background. OnReceiveRequestToGPT decodes
 * the body, takes a slot from RelayTasks, spawns RequestToGPT and replies at once. The task then
 * asks the ChatGPT endpoint, turns the answer or its error into a form, stores it through the CGI
 * and finally tells the session's pages here and on the other nodes. The slot is given back when
 * the task ends, so the counter limits the tasks running, not the connections.
 */
#include "gptcollaboration/http_api.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <source_location>

#include "common/helpers.hpp"
#include "common/query.hpp"
#include "common/secrets.hpp"
#include "gptcollaboration/http.hpp"
#include "gptcollaboration/notice.hpp"
#include "logger/logger.hpp"

namespace gptcollaboration {
namespace {

namespace asio = boost::asio;
using common::http::JsonResponse;

common::http::Response BadRequest(const common::Error& error) {
  return JsonResponse(400, json::Encode(common::CreateNGResponse(&error)));
}

// A strand of its own for each relay task when the request runs on a strand
// of the server's io_context (so relay tasks run in parallel with the
// connection that brought them); otherwise the request's executor.
asio::any_io_executor RelayExecutor(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  // target gives a null pointer when the executor is of another type. The new strand wraps the
  // inner executor; reusing the connection's own strand would make the relay take turns with it.
  if (const auto* strand = executor.target<Strand>())
    return asio::make_strand(strand->get_inner_executor());
  return executor;
}

}  // namespace

// Takes a slot without a lock. A failed exchange loads the current count into n, and the limit is
// tested again before the next try, so two callers competing for the last slot can't both get it.
// With a limit of 256 and 255 in flight, one moves the count to 256 and the other then reads 256
// and is refused. Each true must be matched by one Done.
bool RelayTasks::TryStart() {
  std::size_t n = inFlight_.load(std::memory_order_acquire);
  do {
    if (n >= limit_) return false;
  } while (!inFlight_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

Form FailureForm(const std::string& text) {
  return {{"cmd", {"gptcontentsend"}},
          {"my_content", {"off"}},
          {"content", {text}},
          {"failure", {"on"}}};
}

Form CreateCGIRequestParametersFromGPT(const ResponseFromGPT& answer) {
  // An error takes precedence over any choices that came with it, and its message is stored as the
  // content with failure "on".
  if (answer.ErrorInfo) return FailureForm(answer.ErrorInfo->Message);
  // An answer without error and without any choice (null, {}) is stored as
  // a failure rather than as an empty answer.
  if (answer.AnswerList.empty()) return FailureForm(std::string(kNoAnswerText));
  // Only the first choice is stored; further ones are ignored.
  return {{"cmd", {"gptcontentsend"}},
          {"my_content", {"off"}},
          {"content", {answer.AnswerList.front().Message.Content}},
          {"failure", {"off"}}};
}

// Replaces the last path segment of the webhook: "/cgi-bin/hook.exe" gives
// "/cgi-bin/vcgptlink.exe". A webhook without a slash gives the bare file name, and an empty one
// leaves the reply URL of the request in use.
std::string GetURLToCGIModuleForGPT(const std::string& webhook, const std::string& replyURL) {
  if (webhook.empty()) return replyURL;
  std::size_t slash = webhook.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : webhook.substr(0, slash + 1);
  return dir + "vcgptlink" + ".exe";
}

// Takes its arguments by value because it runs detached: the HTTP request that started it may be
// finished long before the first await returns.
asio::awaitable<void> RequestToGPT(std::shared_ptr<Dataset> dataset,
                                   std::shared_ptr<const Relay> relay,
                                   ReceivedDetailParameterForRequestGPT request) {
  SendParametersForGPTRequest parameters;
  parameters.Model = request.Model;
  parameters.Messages.reserve(request.Messages.size());
  // Walks backwards, so messages received as c, b, a are sent as a, b, c.
  for (auto it = request.Messages.rbegin(); it != request.Messages.rend(); ++it)
    parameters.Messages.push_back({it->From, it->Content});

  std::optional<json::Object> decodedAnswer;
  Form form;
  auto call =
      AccessToGPT(relay->gpt, relay->azureDomain, request.GPTURL, request.APIKey, parameters);
  auto answer = co_await std::move(call);
  if (!answer) {
    logger::Printf("error",
                   "request to ChatGPT failed. error: [{}] endpoint: [{}] parameters: [{}]",
                   answer.error().text, request.GPTURL, Printed(parameters));
    // A failed call doesn't end the relay; its error text is stored like an answer, marked as a
    // failure.
    form = FailureForm(answer.error().text);
  } else {
    decodedAnswer = *answer;
    if (logger::Exists("debug"))
      logger::PrintWithCallStack(std::source_location::current(), "debug",
                                 "response from ChatGPT. response: [{}]",
                                 Printed(json::Value(*answer)));
    // The decoded answer is read as the record through its JSON text.
    std::string text = json::Encode(*answer);
    auto record = json::DecodeObject(text);
    auto response =
        record ? DecodeResponseFromGPT(*record) : common::Result<ResponseFromGPT>(record.error());
    if (!response) {
      logger::Printf("error", "failed to convert from map to struct. error: [{}] response: [{}]",
                     response.error().text, text);
      co_return;
    }
    if (response->ErrorInfo)
      logger::Printf("error", "error response from ChatGPT. error:[{}]",
                     Printed(*response->ErrorInfo));
    form = CreateCGIRequestParametersFromGPT(*response);
  }

  std::string url = GetURLToCGIModuleForGPT(relay->webhookURL, request.ReplyURL);
  // The form is passed by reference and lives in this coroutine's frame until the save completes.
  // The call also adds the token to it, which is why the copy printed below has the token erased.
  auto save = SaveGPTAnswerToVellicor(relay->cgi, form, url, request.Session, request.Token);
  SaveResult saved = co_await std::move(save);
  if (saved.error) {
    Form shown = form;
    shown.erase(request.Token);
    // The CGI's answer (the error text is its whole body when its status
    // is not "ok") may carry the session id or the token back.
    auto scrubbed = [&](std::string text) {
      return common::MaskSecrets(std::move(text), {request.Session, request.Token});
    };
    logger::Printf(
        "error",
        "failed to save the response from ChatGPT in Vellicor. error: [{}] response: "
        "[{}] url: [{}] form: [{}] answer: [{}]",
        scrubbed(saved.error->text),
        saved.answer ? scrubbed(Printed(json::Value(*saved.answer))) : std::string("<nil>"), url,
        Printed(shown),
        decodedAnswer ? Printed(json::Value(*decodedAnswer)) : std::string("<nil>"));
    co_return;
  }

  // Without an error there is always an answer here, because the save leaves the error empty only
  // when it returns an object whose status is "ok".
  const json::Object& stored = *saved.answer;
  // A missing member and one that isn't a string both read as empty, so a numeric id would be sent
  // as "".
  auto text = [&](std::string_view key) {
    auto it = stored.find(key);
    return it != stored.end() && it->value().is_string() ? std::string(it->value().get_string())
                                                         : std::string();
  };
  json::Object notice;
  notice["action"] = "completed_answer_from_gpt";
  std::string status = text("status");
  notice["status"] = status;
  if (status == "ok") notice["id"] = text("id");
  // No page of the user carries the session (it was closed, for example):
  // nothing to tell, and nothing to log.
  (void)ToUser(*dataset, request.Session, notice);
  // Other nodes get a digest in place of the session id. The layout must match what the Feature
  // constructor's subscriber splits at the first newline.
  if (relay->peers)
    relay->peers->Publish(kNoticeTopic,
                          common::DigestOf(request.Session) + "\n" + json::Encode(notice));
}

asio::awaitable<common::http::Response> OnReceiveRequestToGPT(std::shared_ptr<Dataset> dataset,
                                                              std::shared_ptr<RelayTasks> tasks,
                                                              std::shared_ptr<const Relay> relay,
                                                              common::http::Request& request) {
  auto body = common::ReadBodyForString(request);
  if (!body) {
    logger::Printf("error", "failed to read request body. error:[{}]", body.error().text);
    co_return BadRequest(body.error());
  }
  auto text = common::QueryUnescape(*body);
  if (!text) {
    logger::Printf("error", "failed to unescape the request body. error:[{}]", text.error().text);
    co_return BadRequest(text.error());
  }
  auto decoded = DecodeReceivedParameter(*text);
  if (!decoded) {
    logger::Printf("error", "bad request to /gpt-content-send. error:[{}]", decoded.error().text);
    co_return BadRequest(decoded.error());
  }
  // The slot is taken only after the body has been decoded, so bad requests never use one up. From
  // here on, the completion handler below has to release it.
  if (!tasks->TryStart()) {
    common::Error error(
        fmt::format("too many chat requests in progress: {} are being relayed, try again later",
                    tasks->Limit()));
    logger::Printf("error",
                   "chat request refused: {} relay tasks are in progress, as many as are allowed.",
                   tasks->Limit());
    co_return JsonResponse(503, json::Encode(common::CreateNGResponse(&error)));
  }
  auto executor = RelayExecutor(co_await asio::this_coro::executor);
  // The task gets ownership of the decoded data and its own references, so nothing in it points
  // into the request.
  asio::co_spawn(executor,
                 RequestToGPT(std::move(dataset), std::move(relay), std::move(decoded->Data)),
                 [tasks](std::exception_ptr failure) {
                   // Runs whether the task returned normally or threw, so the slot is released on
                   // both paths.
                   tasks->Done();
                   if (failure) logger::Print("error", "the relay of a chat request failed.");
                 });
  // Says only that the relay has started. The outcome comes later as a WebSocket notice, or just
  // as a log line when storing fails.
  co_return JsonResponse(200, R"({"status":"ok"})");
}

}  // namespace gptcollaboration
