// A stand-in for the product's web meeting webhook (vcmeethook) on a
// loopback port: an HttpStandIn (http_standin.hpp) that records every
// request (method, target, headers, body) and answers as the test tells it;
// by default 200 {"allowed":true}. For a while it can refuse everything, as
// a web server that is down or failing does; and it keeps the
// "connection.destroyed" events it accepted, in the order they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_standin.hpp"

namespace support {

using WebhookRequest = RecordedRequest;

struct WebhookAnswer {
  int status = 200;
  std::string body = R"({"allowed":true})";
  // Close the connection without an answer.
  bool close = false;
};

class WebhookStandIn {
 public:
  using Responder = std::function<WebhookAnswer(const WebhookRequest&)>;

  WebhookStandIn();  // listens on 127.0.0.1, an ephemeral port
  WebhookStandIn(const WebhookStandIn&) = delete;
  WebhookStandIn& operator=(const WebhookStandIn&) = delete;

  unsigned short Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>/scripts/vcor/vcmeethook.exe"
  std::string Url() const { return server_.Url("/scripts/vcor/vcmeethook.exe"); }

  void SetResponder(Responder responder);

  // For `period` from now every request is refused, the responder not
  // asked: by turns the connection is closed without an answer and 503 is
  // answered.
  void RefuseFor(std::chrono::milliseconds period);
  // Requests refused so far.
  std::size_t Refused() const;

  // The bodies of the "connection.destroyed" events answered with 2xx, in
  // the order they came.
  std::vector<std::string> Events() const;
  // Waits until at least `count` events are accepted; false on time-out.
  bool WaitForEvents(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Every request so far, in arrival order.
  std::vector<WebhookRequest> Requests() const { return server_.Requests(); }
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return server_.WaitForRequests(count, timeout);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Responder responder;
    std::chrono::steady_clock::time_point refuseUntil;
    std::size_t refused = 0;
    std::vector<std::string> events;
  };
  std::shared_ptr<State> state_;
  HttpStandIn server_;  // last: stops before the state goes
};

}  // namespace support
