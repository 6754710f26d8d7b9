// The chat relay's HTTP API for the product's CGI: POST "/gpt-content-send"
// hands over a chat request; a task of its own sends it to ChatGPT, stores
// the answer through the GPT link CGI and notifies the user's pages.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "common/http_message.hpp"
#include "gptcollaboration/dataset.hpp"
#include "gptcollaboration/types.hpp"
#include "httpClient/http_client.hpp"
#include "integratedServer/peers.hpp"

namespace gptcollaboration {

// The relay tasks in flight, up to a bound. Each holds its request and
// waits on ChatGPT (gptHTTPTimeout) and then on the GPT link CGI (the CGI
// client's limit for calls no session waits for): without a bound, a
// stalled peer and a steady flow of requests would pile tasks up without
// end.
class RelayTasks {
 public:
  explicit RelayTasks(std::size_t limit) : limit_(limit) {}
  // Takes a place for one more task; false when all are taken.
  bool TryStart();
  // Gives the place of an ended task back.
  void Done() { inFlight_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t InFlight() const { return inFlight_.load(std::memory_order_acquire); }
  std::size_t Limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> inFlight_{0};
};

// What a relay task reaches out with: the ChatGPT endpoint through `gpt`
// (the service named by `azureDomain`, gptAzureDomain, gets the key as
// "api-key"), and the GPT link CGI beside `webhookURL` (nodeWebhookURL)
// through `cgi`.
struct Relay {
  httpClient::Transport gpt;
  httpClient::Transport cgi;
  std::string webhookURL;
  std::string azureDomain;
  // The other nodes of a cluster, which tell their own pages of the
  // session; none in a single process.
  std::shared_ptr<integratedServer::Peers> peers;
};

// One request to "/gpt-content-send" (the route is behind the allow-list):
// 400 with the error reply when the body can't be read, form-unescaped or
// decoded; 503 with the error reply (and an "error" log line) when `tasks`
// has no place left; otherwise the relay task is started and the answer is
// 200 {"status":"ok"}.
boost::asio::awaitable<common::http::Response> OnReceiveRequestToGPT(
    std::shared_ptr<Dataset> dataset, std::shared_ptr<RelayTasks> tasks,
    std::shared_ptr<const Relay> relay, common::http::Request& request);

// The relay task of one chat request.
boost::asio::awaitable<void> RequestToGPT(std::shared_ptr<Dataset> dataset,
                                          std::shared_ptr<const Relay> relay,
                                          ReceivedDetailParameterForRequestGPT request);

// The form for an answer: its error message with "failure" "on", else the
// first choice's content with "failure" "off"; an answer with neither is a
// failure with a short text.
Form CreateCGIRequestParametersFromGPT(const ResponseFromGPT& answer);

// The form for a request that got no answer: the error text, "failure" "on".
Form FailureForm(const std::string& text);

// The GPT link CGI beside `webhookURL` (nodeWebhookURL): "vcgptlink.exe"
// in its directory, or `replyURL` when it is empty.
std::string GetURLToCGIModuleForGPT(const std::string& webhookURL, const std::string& replyURL);

// The text stored when an answer holds neither "error" nor any choice.
inline constexpr std::string_view kNoAnswerText = "the answer from ChatGPT holds no choices";

}  // namespace gptcollaboration
