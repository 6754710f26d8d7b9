/*
 * Obtains OAuth 2.0 access tokens for a service account and keeps the current one until it is
 * close to expiry. Token answers from the stored value or runs Fetch, which signs a JWT made from
 * AssertionClaims, posts it to the account's token endpoint and hands a 200 answer to
 * ParseTokenAnswer. The stored token and its expiry change together, and only after every step has
 * succeeded, so a failed fetch leaves them as they were and the next call that needs a token tries
 * again.
 */
#include "tidepush/access_token.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <ctime>

#include "common/json.hpp"
#include "common/query.hpp"
#include "tidepush/jwt.hpp"

namespace tidepush {

namespace {

// The error of a token endpoint's failure answer: its status and, from a
// JSON body, only "error" and "error_description".
std::string EndpointError(const HttpReply& reply) {
  // Status 400 with error "invalid_grant" and description "Bad" gives "oauth2: token endpoint
  // answered HTTP 400: invalid_grant (Bad)". A body that is not a JSON object gives the status
  // alone.
  std::string text = fmt::format("oauth2: token endpoint answered HTTP {}", reply.status);
  auto body = common::json::DecodeObject(reply.body);
  if (!body) return text;
  auto member = [&](const char* key) -> std::string {
    auto it = body->find(key);
    return it != body->end() && it->value().is_string() ? std::string(it->value().get_string())
                                                        : std::string();
  };
  if (auto error = member("error"); !error.empty()) text += ": " + error;
  if (auto description = member("error_description"); !description.empty()) {
    text += " (" + description + ")";
  }
  return text;
}

}  // namespace

// "iat" is in Unix seconds and the assertion ends an hour later: 1700000000 gives "exp"
// 1700003600. The audience is the same URI that Fetch posts to.
std::string AssertionClaims(const ServiceAccount& account, long long iat) {
  common::json::Writer claims;
  claims.BeginObject()
      .Member("iss", account.clientEmail)
      .Member("scope", kMessagingScope)
      .Member("aud", account.tokenUri)
      .Member("exp", static_cast<double>(iat + 3600))
      .Member("iat", static_cast<double>(iat))
      .EndObject();
  return claims.Take();
}

// Nothing is fetched yet. A null session is replaced by a new one of its own.
AccessTokenSource::AccessTokenSource(ServiceAccount account, TransferSettings settings,
                                     std::chrono::seconds renewBefore,
                                     std::shared_ptr<TransferSession> session)
    : account_(std::move(account)),
      settings_(std::move(settings)),
      renewBefore_(renewBefore),
      session_(session ? std::move(session) : std::make_shared<TransferSession>()) {}

common::Result<std::string> AccessTokenSource::Token() {
  // ParseTokenAnswer refuses empty tokens, so an empty one here means none was fetched. With 3600
  // seconds of life and a margin of 300, renewal starts 3300 seconds after the request.
  if (token_.empty() || std::chrono::steady_clock::now() + renewBefore_ >= expiresAt_) {
    if (auto fetched = Fetch(); !fetched) return fetched.error();
  }
  return token_;
}

common::Status AccessTokenSource::Fetch() {
  common::json::Writer header;
  header.BeginObject().Member("alg", "RS256").Member("typ", "JWT");
  if (!account_.privateKeyId.empty()) header.Member("kid", account_.privateKeyId);
  header.EndObject();
  auto assertion =
      SignRs256(header.Str(), AssertionClaims(account_, static_cast<long long>(std::time(nullptr))),
                account_.key.get());
  if (!assertion) return assertion.error();

  // Taken before sending, so the time the exchange takes counts against the token's life and not
  // in its favour. The steady clock also keeps expiry independent of changes to the system time.
  const auto requested = std::chrono::steady_clock::now();
  auto replies = PostAll(
      *session_, 1,
      [&](std::size_t, int) -> common::Result<HttpRequest> {
        HttpRequest request;
        request.url = account_.tokenUri;
        request.headers = {"Content-Type: application/x-www-form-urlencoded",
                           "Accept: application/json"};
        request.body = "grant_type=" +
                       common::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer",
                                           /*spaceAsPlus=*/false) +
                       "&assertion=" + common::QueryEscape(*assertion, /*spaceAsPlus=*/false);
        return request;
      },
      settings_);
  if (!replies) return replies.error();
  const HttpReply& reply = replies->front();
  // Tested before the status, which has no meaning without an answer.
  if (!reply.transferred)
    return common::Error("oauth2: cannot reach the token endpoint: " + reply.failure);
  if (reply.status != 200) return common::Error(EndpointError(reply));
  auto answer = ParseTokenAnswer(reply.body);
  if (!answer) return answer.error();
  token_ = std::move(answer->token);
  expiresAt_ = requested + answer->lifetime;
  return common::Ok();
}

common::Result<TokenAnswer> ParseTokenAnswer(std::string_view text) {
  auto body = common::json::DecodeObject(text);
  if (!body) return common::Error("oauth2: token endpoint answer: " + body.error().text);
  auto token = body->find("access_token");
  if (token == body->end() || !token->value().is_string() || token->value().get_string().empty()) {
    return common::Error("oauth2: token endpoint answer holds no access_token");
  }
  TokenAnswer answer;
  answer.token = std::string(token->value().get_string());
  if (auto it = body->find("expires_in"); it != body->end() && it->value().is_double()) {
    // Any double may come: compared before the conversion, which is only
    // defined for values that fit.
    double seconds = it->value().get_double();
    double max = static_cast<double>(kMaxTokenLifetime.count());
    // Zero or less becomes 0, so the next Token call fetches again; 3599.9 becomes 3599. Without a
    // usable "expires_in" the default lifetime of TokenAnswer stands.
    answer.lifetime = seconds <= 0     ? std::chrono::seconds(0)
                      : seconds >= max ? kMaxTokenLifetime
                                       : std::chrono::seconds(static_cast<long long>(seconds));
  }
  return answer;
}

}  // namespace tidepush
