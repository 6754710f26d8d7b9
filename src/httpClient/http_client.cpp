#include "httpClient/http_client.hpp"

#include "httpClient/cgi_client.hpp"
#include "httpClient/gpt_client.hpp"
#include "httpClient/ntlm.hpp"

namespace httpClient {

namespace asio = boost::asio;

namespace {

// Coroutines of their own, so that the call holds its client until done.
asio::awaitable<common::Result<Response>> CallCgi(std::shared_ptr<CgiClient> client,
                                                  Request request) {
  if (!client) co_return common::Error("the HTTP client for the web server is not set up");
  co_return co_await client->Do(std::move(request));
}

asio::awaitable<common::Result<Response>> CallGpt(std::shared_ptr<GptClient> client,
                                                  Request request) {
  if (!client) co_return common::Error("the HTTP client for ChatGPT is not set up");
  co_return co_await client->Send(std::move(request));
}

}  // namespace

std::string BasicCredentials(std::string_view user, std::string_view password) {
  return "Basic " + ntlm::Base64Encode(std::string(user) + ":" + std::string(password));
}

Transport CgiTransport(std::shared_ptr<CgiClient> client) {
  return
      [client = std::move(client)](Request request) { return CallCgi(client, std::move(request)); };
}

Transport GptTransport(std::shared_ptr<GptClient> client) {
  return
      [client = std::move(client)](Request request) { return CallGpt(client, std::move(request)); };
}

}  // namespace httpClient
