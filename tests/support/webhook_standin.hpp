// A stand-in for the product's web meeting webhook (vcmeethook) on a
// loopback port. It records every request (method, target, headers, body)
// and answers as the test tells it; by default 200 {"allowed":true}.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support {

struct WebhookRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct WebhookAnswer {
  int status = 200;
  std::string body = R"({"allowed":true})";
};

class WebhookStandIn {
 public:
  using Responder = std::function<WebhookAnswer(const WebhookRequest&)>;

  WebhookStandIn();  // listens on 127.0.0.1, an ephemeral port
  ~WebhookStandIn();
  WebhookStandIn(const WebhookStandIn&) = delete;
  WebhookStandIn& operator=(const WebhookStandIn&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>/scripts/vcor/vcmeethook.exe"
  std::string url() const;

  void SetResponder(Responder responder);

  // Every request so far, in arrival order.
  std::vector<WebhookRequest> Requests() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;  // the server's state, shared with its coroutines

 private:
  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace support
