// Loopback stand-ins for the two peers of the chat relay: the ChatGPT
// chat-completion endpoint and the product's GPT link CGI (vcgptlink).
// Both are responders on HttpStandIn (http_standin.hpp), which records
// every request and answers each after its own delay.
//
//   support::HttpStandIn gpt(support::ChatGptResponder({.accessKey = "k"}));
//   support::HttpStandIn cgi(support::GptLinkResponder({.sessionID = "s"}));
//   gpt.Url("/v1/chat/completions")      cgi.WaitForRequests(1)
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http_standin.hpp"

namespace support {

// The ChatGPT endpoint. It checks the credential: with `azure`, the header
// "api-key" equal to the key and no "Authorization"; otherwise
// "Authorization" equal to "Bearer " + key and no "api-key". A request that
// fails the check, or that lacks "Content-Type: application/json", gets 401
// with an "error" object whose message says what was wrong. Other requests
// get `status` and `body`.
struct ChatGptOptions {
  std::string accessKey;
  bool azure = false;
  int status = 200;
  std::string body =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o",)"
      R"("usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5},)"
      R"("choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Hello & <welcome>"}}]})";
  std::chrono::milliseconds delay{0};
};
HttpStandIn::Responder ChatGptResponder(ChatGptOptions options);

// The GPT link CGI. It checks the request: POST, no "Content-Type", the
// cookie "vczSid=" + `cookie` (the escaped product session id). A request
// that fails a check gets 400 {"status":"ng"}; others get `body` (by
// default {"status":"ok"} with "id" the number of the request, from 1).
struct GptLinkOptions {
  std::string cookie;
  int status = 200;
  std::string body;  // empty: {"id":"<n>","status":"ok"}
  std::chrono::milliseconds delay{0};
};
HttpStandIn::Responder GptLinkResponder(GptLinkOptions options);

// The parameters of a URL-encoded form in their order, unescaped.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& body);

}  // namespace support
