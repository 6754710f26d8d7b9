/*
 * Carries out the relay's two HTTP exchanges as coroutines over transports given by the caller.
 * Each one checks the URL, builds a POST, awaits the transport and decodes a JSON object, logging
 * a failure where it occurs. AccessToGPT supplies the answer that the caller turns into a form,
 * and SaveGPTAnswerToVellicor then stores that form. They differ on status: the first decodes the
 * body of any answer, the second gives up unless the status is 200.
 */
#include "gptcollaboration/http.hpp"

#include <fmt/format.h>

#include "common/query.hpp"
#include "common/secrets.hpp"
#include "httpClient/http_client.hpp"
#include "httpClient/url.hpp"
#include "logger/logger.hpp"
#include "mapper/mapper.hpp"

namespace gptcollaboration {
namespace {

// The form as log lines show it: without the token parameter.
std::string PrintedWithoutToken(const Form& form, const std::string& token) {
  Form copy = form;
  copy.erase(token);
  return Printed(copy);
}

}  // namespace

bool IsAzureHost(std::string_view azureDomain, std::string_view hostWithPort) {
  // An empty setting names no service (it would match every host).
  return !azureDomain.empty() && hostWithPort.find(azureDomain) != std::string_view::npos;
}

boost::asio::awaitable<common::Result<json::Object>> AccessToGPT(
    httpClient::Transport gpt, std::string azureDomain, std::string endpoint, std::string apiKey,
    SendParametersForGPTRequest parameters) {
  std::string body = EncodeSendParameters(parameters);
  // Parsed to reject a malformed endpoint early and to get the host for choosing the header; the
  // request itself uses the endpoint text unchanged.
  auto url = httpClient::ParseUrl(endpoint);
  if (!url) {
    logger::Printf("error",
                   "failed to generate context for http request. error: [{}] endpoint: [{}] "
                   "parameters: [{}]",
                   url.error().text, endpoint, Printed(parameters));
    co_return url.error();
  }
  httpClient::Request request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.Set("Content-Type", "application/json");
  // The brackets of an IPv6 host are put back so that the port stays distinguishable, as in
  // "[::1]:8443". Port 0 adds nothing.
  std::string host = url->bracketed ? "[" + url->host + "]" : url->host;
  if (url->port != 0) host += ":" + std::to_string(url->port);
  if (IsAzureHost(azureDomain, host))
    request.headers.Set("api-key", apiKey);
  else
    request.headers.Set("Authorization", "Bearer " + apiKey);
  request.body = body;

  auto call = gpt(std::move(request));
  auto response = co_await std::move(call);
  if (!response) {
    logger::Printf("error", "request to ChatGPT failed. error: [{}] endpoint: [{}] body: [{}]",
                   response.error().text, endpoint, body);
    co_return response.error();
  }
  // Only logged: the body is still decoded, so that an error object sent with, say, status 429
  // reaches the caller as an answer.
  if (response->status != 200)
    logger::Printf("error",
                   "ChatGPT API answered with an error. status: [{}] endpoint: [{}] body: [{}]",
                   response->status, endpoint, body);
  auto decoded = json::Decode(response->body);
  if (decoded && decoded->is_null()) co_return json::Object();
  if (!decoded || !decoded->is_object()) {
    logger::Printf("error", "failed to parse response body. response_body:[{}]", response->body);
    // Two failures meet here. Valid JSON of another type, such as an array, has no decoder error,
    // so one is made up for it.
    co_return decoded ? common::Error("json: value is not an object") : decoded.error();
  }
  co_return std::move(decoded->get_object());
}

// The form is taken by reference and changed, so it must outlive the awaited call. The token is
// used as a parameter name with the value "1" and stays in the form afterwards, so callers must
// erase it before printing. A second call with the same form would add a second "1".
boost::asio::awaitable<SaveResult> SaveGPTAnswerToVellicor(httpClient::Transport cgi, Form& form,
                                                           std::string url, std::string sessionID,
                                                           std::string token) {
  form[token].push_back("1");
  auto parsed = httpClient::ParseUrl(url);
  if (!parsed) {
    logger::Printf("error",
                   "failed to create the request to Vellicor. error: [{}] url: [{}] form: [{}]",
                   parsed.error().text, url, PrintedWithoutToken(form, token));
    co_return SaveResult{std::nullopt, parsed.error()};
  }
  httpClient::Request request;
  request.method = "POST";
  request.url = url;
  request.body = common::EncodeQuery(form);
  request.headers.Set("Cookie", "vczSid=" + common::QueryEscape(sessionID));

  auto call = cgi(std::move(request));
  auto response = co_await std::move(call);
  if (!response) {
    logger::Printf("error", "request to Vellicor failed. error: [{}] url: [{}] form: [{}]",
                   response.error().text, url, PrintedWithoutToken(form, token));
    co_return SaveResult{std::nullopt, response.error()};
  }
  if (response->status != 200) {
    logger::Printf("error", "request to Vellicor failed. status: [{}] url: [{}] form: [{}]",
                   response->status, url, PrintedWithoutToken(form, token));
    co_return SaveResult{std::nullopt,
                         common::Error(fmt::format("status code: [{}]", response->status))};
  }
  auto decoded = json::Decode(response->body);
  // A null body becomes an empty object, which then fails the status check below instead of being
  // reported as a parse failure.
  if (decoded && decoded->is_null()) decoded = json::Value(json::Object());
  if (!decoded || !decoded->is_object()) {
    logger::Printf("error", "faiedl to parse response body data:[{}]",
                   common::MaskSecrets(response->body, {sessionID, token}));
    co_return SaveResult{std::nullopt,
                         decoded ? common::Error("json: value is not an object") : decoded.error()};
  }
  json::Object answer = std::move(decoded->get_object());
  auto status = mapper::GetStringFromMap("status", answer);
  if (!status)
    logger::Printf("error", "no status field in the response. error: [{}]", status.error().text);
  if (status && *status == "ok") co_return SaveResult{std::move(answer), std::nullopt};
  // The object is returned along with the error so that the caller can log both. The error text is
  // the raw body, which the caller has to mask before logging.
  co_return SaveResult{std::move(answer), common::Error(response->body)};
}

}  // namespace gptcollaboration
