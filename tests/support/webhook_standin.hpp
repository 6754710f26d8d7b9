// A stand-in for the product's web meeting webhook (vcmeethook) on a
// loopback port: an HttpStandIn (http_standin.hpp) that records every
// request (method, target, headers, body) and answers as the test tells it;
// by default 200 {"allowed":true}.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http_standin.hpp"

namespace support {

using WebhookRequest = RecordedRequest;

struct WebhookAnswer {
  int status = 200;
  std::string body = R"({"allowed":true})";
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

  // Every request so far, in arrival order.
  std::vector<WebhookRequest> Requests() const { return server_.Requests(); }
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return server_.WaitForRequests(count, timeout);
  }

 private:
  HttpStandIn server_;
};

}  // namespace support
