/*
 * Serves "/api" by decoding the body, choosing a push or a removal from the request header and
 * posting that work to the executor. Action answers without waiting for the posted work, so "ok"
 * means that the request was accepted, not that anyone was reached or removed. PushMesage reads
 * the registry under the shared lock, while Disconnect changes it under the exclusive one.
 */
#include "webmeeting/http_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>

#include "common/helpers.hpp"
#include "common/query.hpp"
#include "common/text.hpp"
#include "logger/error_log.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"
#include "webmeeting/notice.hpp"

namespace webmeeting {
namespace {

namespace json = common::json;
using common::http::JsonResponse;
using common::http::TextResponse;

common::http::Response BadRequest() {
  return TextResponse(400, "400 BadRequest");
}

}  // namespace

// Reads, unescapes and parses in that order, and a failure at any step gives nullopt. The body
// %7B%22client_id%22%3A%22c1%22%7D becomes {"client_id":"c1"}.
std::optional<json::Object> GetMessageJSON(const common::http::Request& request) {
  auto body = common::ReadBodyForString(request);
  if (!body) return std::nullopt;
  auto text = common::QueryUnescape(*body);
  if (!text) return std::nullopt;
  auto object = json::DecodeObject(*text);
  if (!object) return std::nullopt;
  return std::move(*object);
}

std::pair<std::string, std::string> GetConnectionID(const json::Object& message) {
  auto clientID = mapper::GetStringFromMap("client_id", message);
  auto connectID = mapper::GetStringFromMap("connect_id", message);
  return {clientID ? *clientID : std::string(), connectID ? *connectID : std::string()};
}

void PushMesage(const Dataset& dataset, const std::string& target, const json::Object& message) {
  std::shared_lock lock(dataset.Mutex);
  // A single client is addressed directly, without first looking up the meeting.
  if (target == "client") {
    auto [clientID, connectID] = GetConnectionID(message);
    ToClient(dataset, message, clientID, connectID);
    return;
  }
  std::string connectID = GetConnectionID(message).second;
  const auto* found = dataset.FindMeeting(connectID);
  // An unknown meeting ends the push silently: FindMeeting writes no log line, and the HTTP reply
  // does not depend on it.
  if (!found) return;
  if (target == "meeting") {
    ToMeeting(dataset, message, connectID);
    return;
  }
  // Any target other than "chair" means the normal members here; Action lets only the four known
  // names through.
  const auto& members = target == "chair" ? found->Chair : found->Normal;
  for (const auto& clientID : members) ToClient(dataset, message, clientID, connectID);
}

void Disconnect(Dataset& dataset, const std::string& target, const json::Object& message) {
  std::unique_lock lock(dataset.Mutex);
  // Erases a client only while it is registered under the given connect id, so a request for one
  // meeting cannot remove a connection that belongs to another.
  auto removeIfIn = [&](const std::string& clientID, const std::string& connectID) {
    const auto* connection = dataset.FindConnection(clientID);
    if (connection && connection->ConnectID == connectID) dataset.EraseConnection(clientID);
  };
  if (target == "client") {
    auto [clientID, connectID] = GetConnectionID(message);
    removeIfIn(clientID, connectID);
    return;
  }
  auto connectID = mapper::GetStringFromMap("connect_id", message);
  if (!connectID) return;
  const auto* found = dataset.FindMeeting(*connectID);
  if (!found) return;
  // Erasing during the loop is sound because EraseConnection touches Connections, not the member
  // lists being walked.
  for (const auto& clientID : found->Chair) removeIfIn(clientID, *connectID);
  for (const auto& clientID : found->Normal) removeIfIn(clientID, *connectID);
}

boost::asio::awaitable<common::http::Response> Action(std::shared_ptr<Dataset> dataset,
                                                      common::http::Request& request) {
  std::string header(request.headers.Get("x-vcmeet-target"));
  auto message = GetMessageJSON(request);
  // The body is checked before the operation, so a bad body gets this answer even when the header
  // is unknown too.
  if (!message) co_return JsonResponse(400, R"({"Message":"Could not parse body"})");

  auto executor = co_await boost::asio::this_coro::executor;
  constexpr std::string_view kPush = "Push";
  constexpr std::string_view kDisconnect = "Disconnect";
  // The prefix is case-sensitive and the rest is not: "PushChair" and "PushCHAIR" both give
  // "chair", while "pushChair" falls through to the final 400.
  if (header.starts_with(kPush)) {
    std::string rest = common::ToLowerAscii(std::string_view(header).substr(kPush.size()));
    if (rest != "meeting" && rest != "client" && rest != "chair" && rest != "normal") {
      logger::ErrorWithLogf("Unknown API: [Push{}]", rest);
      co_return BadRequest();
    }
    // The work may run after this coroutine and its request are gone, so it owns the message and
    // shares the registry.
    boost::asio::post(executor, [dataset, rest, message = std::move(*message)] {
      PushMesage(*dataset, rest, message);
    });
    co_return JsonResponse(200, R"({"result":"ok"})");
  }
  if (header.starts_with(kDisconnect)) {
    std::string rest = common::ToLowerAscii(std::string_view(header).substr(kDisconnect.size()));
    std::string target;
    // Plain "Disconnect" removes one client and "DisconnectMeeting" the members of a meeting;
    // "DisconnectClient" is rejected as unknown.
    if (rest.empty())
      target = "client";
    else if (rest == "meeting")
      target = "meeting";
    else {
      logger::ErrorWithLogf("Unknown API: [Disconnect{}]", rest);
      co_return BadRequest();
    }
    boost::asio::post(executor, [dataset, target, message = std::move(*message)] {
      Disconnect(*dataset, target, message);
    });
    co_return JsonResponse(200, R"({"result":"ok"})");
  }
  // Reached when the header is missing or starts with neither prefix.
  logger::ErrorWithLogf("API: [{}]", header);
  co_return BadRequest();
}

}  // namespace webmeeting
