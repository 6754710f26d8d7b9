// The demo product: what the product's web server would answer to tidewire
// and to the browser, small enough to read in one sitting.
//
//   POST /scripts/vcor/vcmeethook.exe   web meeting webhook: allows everybody,
//                                       records authentications and
//                                       "connection.destroyed" events
//   GET  /scripts/vcor/vcviewer.exe     smart viewer CGI: svwrlogindetail,
//                                       svwrmeetingdetail,
//                                       svwrmeetingparticipantslist
//   POST /scripts/vcor/vcgptlink.exe    GPT link CGI: stores an answer
//   POST /v1/chat/completions           a ChatGPT endpoint that answers after
//                                       a delay
//   POST /demo/gpt-request              the page's chat question, handed to
//                                       tidewire's "/gpt-content-send" as the
//                                       product's CGI would
//   GET  /demo/gpt-answer?id=N          a stored answer
//   GET  /demo/config                   where tidewire is
//   GET  /events                        everything recorded so far
//   GET  /<file>                        the demo pages
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/router.hpp"

namespace demo {

struct ProductOptions {
  std::string pagesDir;     // served as static files
  std::string tidewireUrl;  // "http://127.0.0.1:3001": tidewire's base URL
  std::string selfUrl;      // this server's base URL (filled in once listening)
  std::chrono::milliseconds gptDelay{1500};
  // The way to tidewire's "/gpt-content-send" (the CGI client, as the
  // product's CGI modules post).
  httpClient::Transport tidewire;
};

// A user of the product: the session id (cookie "vczSid") and request token
// that its pages hold.
struct User {
  std::string sessionId;
  std::string token;
  std::string id;
  std::string type;  // "user" or "guest"
};
const std::vector<User>& Users();

class Product {
 public:
  explicit Product(ProductOptions options);

  // Every route of the stand-in; fails when the pages cannot be read.
  common::Result<std::vector<integratedServer::HttpRoute>> Routes();
  void SetSelfUrl(std::string url);

  // The events recorded so far, oldest first.
  common::json::Array Events() const;

 private:
  using Request = common::http::Request;
  using Response = common::http::Response;
  boost::asio::awaitable<Response> Webhook(Request& request);
  boost::asio::awaitable<Response> Viewer(Request& request);
  boost::asio::awaitable<Response> GptLink(Request& request);
  boost::asio::awaitable<Response> ChatCompletions(Request& request);
  boost::asio::awaitable<Response> GptRequest(Request& request);
  boost::asio::awaitable<Response> GptAnswer(Request& request);

  void Record(common::json::Object event);
  std::string SelfUrl() const;

  ProductOptions options_;
  mutable std::mutex mutex_;  // guards events_, answers_, selfUrl
  common::json::Array events_;
  struct Answer {
    std::string content;
    std::string failure;
  };
  std::map<std::string, Answer> answers_;
  int nextAnswer_ = 1;
};

}  // namespace demo
