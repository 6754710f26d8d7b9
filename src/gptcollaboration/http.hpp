// The two outbound exchanges of the chat relay: the ChatGPT endpoint
// (through the GPT client's transport) and the product's GPT link CGI
// (through the CGI client's). Neither logs the access key, the product
// session id or the token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gptcollaboration/types.hpp"
#include "httpClient/http_client.hpp"

namespace gptcollaboration {

// Whether the endpoint's host (with its port) names the Azure OpenAI
// service: a plain, case-sensitive substring test against `azureDomain`
// (gptAzureDomain).
bool IsAzureHost(std::string_view azureDomain, std::string_view hostWithPort);

// POSTs the parameters as JSON to the endpoint exactly as given, with
// "api-key" (Azure OpenAI host) or "Authorization: Bearer" (any other), and
// decodes the whole answer, whatever its status, as a JSON object (the
// JSON text null as an empty one).
boost::asio::awaitable<common::Result<json::Object>> AccessToGPT(
    httpClient::Transport gpt, std::string azureDomain, std::string endpoint, std::string apiKey,
    SendParametersForGPTRequest parameters);

// What the GPT link CGI answered: its object when it sent one, and the
// error when storing failed.
struct SaveResult {
  std::optional<json::Object> answer;
  std::optional<common::Error> error;
};

// Adds the token parameter ("1") to the form, POSTs it URL-encoded without
// Content-Type and with the cookie "vczSid", and checks that the answer is a
// JSON object with "status" "ok".
boost::asio::awaitable<SaveResult> SaveGPTAnswerToVellicor(httpClient::Transport cgi, Form& form,
                                                           std::string url, std::string sessionID,
                                                           std::string token);

}  // namespace gptcollaboration
