#include "smartviewer/http.hpp"

#include <fmt/format.h>

#include "common/query.hpp"
#include "httpClient/url.hpp"
#include "logger/error_log.hpp"
#include "mapper/mapper.hpp"

namespace smartviewer {
namespace {

constexpr std::string_view kMask = "*****";

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
}

// An error text with the secrets of the request taken out: the URL (its
// query names the token) becomes the base URL, and any remaining copy of
// the token or the session id, plain or escaped, is masked.
common::Error Scrubbed(common::Error error, const std::string& url, const std::string& base,
                       const std::string& sessionID, const std::string& token) {
  ReplaceAll(error.text, url, base);
  for (const std::string& secret : {sessionID, token}) {
    if (secret.size() < 2) continue;  // a one-byte secret would mask unrelated text
    ReplaceAll(error.text, common::QueryEscape(secret), kMask);
    ReplaceAll(error.text, secret, kMask);
  }
  return error;
}

}  // namespace

common::Result<httpClient::Request> CreateRequest(const std::string& cgiURL,
                                                  std::string_view method, std::string_view cmd,
                                                  const std::string& sessionID,
                                                  const std::string& token, Params* params) {
  Params empty;
  if (!params) params = &empty;
  const std::string& base = cgiURL;
  (*params)["cmd"] = {std::string(cmd)};
  (*params)[token].push_back("1");
  httpClient::Request request;
  request.method = std::string(method);
  request.url = method == "GET" ? base + "?" + common::EncodeQuery(*params) : base;
  if (auto parsed = httpClient::ParseUrl(request.url); !parsed)
    return Scrubbed(parsed.error(), request.url, base, sessionID, token);
  request.headers.Set("Cookie", "vczSid=" + common::QueryEscape(sessionID));
  return request;
}

boost::asio::awaitable<common::Result<common::json::Object>> Request(const Transport& transport,
                                                                     httpClient::Request request) {
  // The call is named: a temporary inside a co_await expression may be
  // destroyed twice by g++ 12.
  auto call = transport(std::move(request));
  auto response = co_await std::move(call);
  if (!response) co_return response.error();
  if (response->status != 200)
    co_return common::Error(fmt::format("status code: {}", response->status));
  auto answer = common::json::DecodeObject(response->body);
  if (!answer) co_return answer.error();
  auto status = mapper::GetStringFromMap("status", *answer);
  if (!status) co_return status.error();
  if (*status != "ok") co_return common::Error(std::move(response->body));
  co_return std::move(*answer);
}

boost::asio::awaitable<common::Result<common::json::Object>> GetFromCGI(
    const Transport& transport, std::string cgiURL, std::string_view cmd,
    const std::string& sessionID, const std::string& token, Params params) {
  Params commandParams = params;  // for the log line: without "cmd" and the token
  auto built = CreateRequest(cgiURL, "GET", cmd, sessionID, token, &params);
  if (!built) co_return built.error();
  std::string url = built->url;
  const std::string& base = cgiURL;
  auto call = Request(transport, std::move(*built));
  auto answer = co_await std::move(call);
  if (!answer) {
    common::Error error = Scrubbed(answer.error(), url, base, sessionID, token);
    logger::ErrorWithLogf(
        "smart viewer CGI request failed. url: [{}] cmd: [{}] params: [{}] "
        "error: [{}]",
        base, cmd, common::EncodeQuery(commandParams), error.text);
    co_return error;
  }
  co_return std::move(*answer);
}

}  // namespace smartviewer
