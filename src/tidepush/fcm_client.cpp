/*
 * Builds FCM v1 messages, posts one per device token and turns the replies into results that tell
 * a bad token from a failing service. SendEach gets an access token, lets PostAll build and send
 * the requests, reads each reply with ReadSendResponse, and fails as a whole only if
 * IsServiceFailure holds for each of them. Authorize and ValidateOnly use the same token source,
 * session and address. The settings come from the environment, and CheckEndpoint is a separate
 * step for the caller: the constructor does not run it.
 */
#include "tidepush/fcm_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cstdlib>

#include "common/json.hpp"
#include "common/text.hpp"

namespace tidepush {

namespace {

constexpr const char* kFcmErrorType = "type.googleapis.com/google.firebase.fcm.v1.FcmError";

// Keeps the project id within one path segment: "a/b" becomes "a%2Fb" and can't change the route.
std::string PathEscape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return text;
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

// The pointer refers into object and is valid only while object lives unchanged.
const common::json::Value* Find(const common::json::Object& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

std::string Text(const common::json::Object& object, const char* key) {
  const auto* value = Find(object, key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

std::string MessageBody(const MulticastMessage& message, const std::string& token) {
  common::json::Writer w;
  w.BeginObject().Key("message").BeginObject();
  w.Member("token", token);
  w.Key("data").BeginObject();
  // A message without data still carries an empty "data" object.
  if (message.data) {
    for (const auto& [key, value] : *message.data) w.Member(key, value);
  }
  w.EndObject();
  w.Key("notification")
      .BeginObject()
      .Member("title", message.notification.title)
      .Member("body", message.notification.body)
      .EndObject();
  w.Key("android")
      .BeginObject()
      .Member("ttl", message.android.ttl)
      .Member("priority", message.android.priority)
      .EndObject();
  w.Key("apns").BeginObject().Key("headers").BeginObject();
  for (const auto& [key, value] : message.apns.headers) w.Member(key, value);
  w.EndObject();
  w.Key("payload").BeginObject().Key("aps").BeginObject().Member("sound", message.apns.sound);
  // Closes aps, payload and apns; the two calls after it close message and the outer object.
  w.EndObject().EndObject().EndObject();
  w.EndObject().EndObject();
  return w.Take();
}

std::string ValidateOnlyBody(const std::string& topic) {
  common::json::Writer w;
  // validate_only stands beside "message", not inside it.
  w.BeginObject().Member("validate_only", true).Key("message").BeginObject();
  w.Member("topic", topic);
  w.Key("notification")
      .BeginObject()
      .Member("title", "tidepush check")
      .Member("body", "validate only: not delivered")
      .EndObject();
  w.EndObject().EndObject();
  return w.Take();
}

// FCM's own error code decides first, and the HTTP status only when the code is empty or not
// listed. An UNREGISTERED token is thus no service failure whatever its status, while a bare 503
// is one and a bare 400 is not.
bool IsServiceFailure(const SendResponse& response) {
  if (response.success) return false;
  if (!response.answered) return true;
  const std::string& code = response.errorCode;
  if (code == "UNREGISTERED" || code == "INVALID_ARGUMENT" || code == "SENDER_ID_MISMATCH")
    return false;
  if (code == "THIRD_PARTY_AUTH_ERROR" || code == "QUOTA_EXCEEDED" || code == "UNAVAILABLE" ||
      code == "INTERNAL")
    return true;
  return response.status == 401 || response.status == 403 || response.status == 429 ||
         response.status >= 500;
}

// Gives failures of one kind the same short name: FCM's code if there is one, else for example
// "HTTP_502", else "NO_RESPONSE".
std::string FailureKey(const SendResponse& response) {
  if (!response.errorCode.empty()) return response.errorCode;
  if (response.answered) return fmt::format("HTTP_{}", response.status);
  return "NO_RESPONSE";
}

SendResponse ReadSendResponse(const HttpReply& reply) {
  SendResponse response;
  if (!reply.transferred) {
    response.error = "fcm: request failed: " + reply.failure;
    return response;
  }
  response.answered = true;
  response.status = reply.status;
  auto body = common::json::DecodeObject(reply.body);
  // The status alone decides success; a body that can't be read only leaves messageId empty.
  if (reply.status >= 200 && reply.status < 300) {
    response.success = true;
    if (body) response.messageId = Text(*body, "name");
    return response;
  }
  // The text grows as far as the body allows, for example "fcm: HTTP 404", then " NOT_FOUND", then
  // ": " and the service's message. A body of another shape, such as a proxy's HTML page, stops it
  // early with errorCode empty.
  response.error = fmt::format("fcm: HTTP {}", reply.status);
  if (!body) return response;
  const auto* error = Find(*body, "error");
  if (!error || !error->is_object()) return response;
  const auto& object = error->get_object();
  if (auto status = Text(object, "status"); !status.empty()) response.error += " " + status;
  if (auto text = Text(object, "message"); !text.empty()) response.error += ": " + text;
  const auto* details = Find(object, "details");
  if (!details || !details->is_array()) return response;
  for (const auto& detail : details->get_array()) {
    if (!detail.is_object()) continue;
    if (Text(detail.get_object(), "@type") == kFcmErrorType) {
      response.errorCode = Text(detail.get_object(), "errorCode");
      break;
    }
  }
  return response;
}

FcmClientSettings SettingsFromEnvironment() {
  FcmClientSettings settings;
  if (const char* endpoint = std::getenv("TIDEPUSH_FCM_ENDPOINT"); endpoint && *endpoint) {
    settings.endpoint = endpoint;
  }
  if (const char* caFile = std::getenv("TIDEPUSH_CA_FILE"); caFile && *caFile) {
    settings.transfer.caFile = caFile;
  }
  if (const char* limit = std::getenv("TIDEPUSH_MAX_IN_FLIGHT"); limit && *limit) {
    char* end = nullptr;
    unsigned long n = std::strtoul(limit, &end, 10);
    // The whole text must be a number: "8" sets 8, while "8x" is ignored and keeps the default. A
    // leading minus is refused because strtoul would turn "-1" into a huge limit.
    if (*end == 0 && limit[0] != '-') settings.transfer.maxInFlight = n;
  }
  // sendUrl_ appends "/v1/...", so a trailing slash here would double it.
  while (!settings.endpoint.empty() && settings.endpoint.back() == '/')
    settings.endpoint.pop_back();
  return settings;
}

common::Status CheckEndpoint(const std::string& url, const std::string& what) {
  if (url.rfind("https://", 0) == 0) return common::Ok();
  if (url.rfind("http://", 0) != 0) {
    return common::Error(what + " [" + url + "] is refused: it must begin with https://");
  }
  // The host of http://host[:port][/...], with [v6] brackets.
  std::string rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    // For "[::1]:80" the bracket is at 4, so three characters from position 1 give "::1". Without
    // a closing bracket the host is empty and is refused below.
    host = rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = common::ToLowerAscii(host);
  boost::system::error_code notV4, notV6;
  auto v4 = boost::asio::ip::make_address_v4(host, notV4);
  auto v6 = boost::asio::ip::make_address_v6(host, notV6);
  // Asio reads a zone ("::1%lo") after an IPv6 address; an address with one
  // is no plain loopback address.
  bool loopback = host == "localhost" || (!notV4 && v4.is_loopback()) ||
                  (!notV6 && host.find('%') == std::string::npos && v6.is_loopback());
  if (loopback) return common::Ok();
  return common::Error(what + " [" + url +
                       "] is refused: plain http:// is accepted only for a loopback address "
                       "(127.0.0.1, [::1], localhost), since credentials would travel in clear "
                       "text; use https://");
}

// Members are initialised in the order the class declares them, so account_, settings_ and
// session_ must be declared before tokens_ and sendUrl_, which read them. sendUrl_ uses account_
// because the parameter has been moved from by then.
FcmClient::FcmClient(ServiceAccount account, FcmClientSettings settings)
    : account_(account),
      settings_(std::move(settings)),
      session_(std::make_shared<TransferSession>()),
      tokens_(std::move(account), settings_.transfer, settings_.renewTokenBefore, session_),
      sendUrl_(settings_.endpoint + "/v1/projects/" + PathEscape(account_.projectId) +
               "/messages:send") {}

common::Result<BatchResponse> FcmClient::SendEach(const MulticastMessage& message,
                                                  std::span<const std::string> tokens) {
  BatchResponse batch;
  // Returns before a token is fetched. It also keeps the batch test at the end from seeing an
  // empty list, for which all_of would be true and front() undefined.
  if (tokens.empty()) return batch;
  // One access token for the batch's first attempts; retries renew it when
  // it is about to expire.
  auto batchToken = tokens_.Token();
  if (!batchToken) return batchToken.error();

  auto replies = PostAll(
      *session_, tokens.size(),
      [&](std::size_t i, int attempt) -> common::Result<HttpRequest> {
        auto bearer = attempt == 1 ? batchToken : tokens_.Token();
        if (!bearer) return bearer.error();
        HttpRequest request;
        request.url = sendUrl_;
        request.headers = {"Authorization: Bearer " + *bearer,
                           "Content-Type: application/json; charset=utf-8"};
        request.body = MessageBody(message, tokens[i]);
        return request;
      },
      settings_.transfer);
  if (!replies) return replies.error();
  batch.responses.reserve(tokens.size());
  for (const auto& reply : *replies) {
    // Replies come in item order, so responses[i] belongs to tokens[i].
    batch.responses.push_back(ReadSendResponse(reply));
    if (batch.responses.back().success) {
      ++batch.successCount;
    } else {
      ++batch.failureCount;
    }
  }
  // Nothing delivered and no token at fault: the service could not be used
  // for this batch (unreachable, authentication, quota, unavailable), so the
  // batch as a whole failed.
  if (batch.successCount == 0 &&
      std::all_of(batch.responses.begin(), batch.responses.end(), IsServiceFailure)) {
    // Three 503 replies end here with the first one's text. Two 503s and one UNREGISTERED return
    // the batch instead, with failureCount 3, so the caller can still see the bad token.
    return common::Error(batch.responses.front().error);
  }
  return batch;
}

// Drops the token's text and reports only whether one could be had; the source keeps it for the
// sends that follow.
common::Status FcmClient::Authorize() {
  auto token = tokens_.Token();
  if (!token) return token.error();
  return common::Ok();
}

SendResponse FcmClient::ValidateOnly(const std::string& topic) {
  auto replies = PostAll(
      *session_, 1,
      [&](std::size_t, int) -> common::Result<HttpRequest> {
        auto bearer = tokens_.Token();
        if (!bearer) return bearer.error();
        HttpRequest request;
        request.url = sendUrl_;
        request.headers = {"Authorization: Bearer " + *bearer,
                           "Content-Type: application/json; charset=utf-8"};
        request.body = ValidateOnlyBody(topic);
        return request;
      },
      settings_.transfer);
  // A failure to set up libcurl is folded into the response's error, so the caller has one result
  // type to look at.
  if (!replies) {
    SendResponse failed;
    failed.error = replies.error().text;
    return failed;
  }
  return ReadSendResponse(replies->front());
}

}  // namespace tidepush
