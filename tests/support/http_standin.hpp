// A loopback HTTP/1.1 stand-in that records every request (method, target,
// headers, body) and answers through a responder, each answer after its own
// delay (a timer: any number of answers wait at once). The ChatGPT and GPT
// link stand-ins (gpt_standin.hpp) and the webhook stand-in
// (webhook_standin.hpp) are responders on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

struct StandInAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Close the connection without an answer (after the delay).
  bool close = false;
};

class HttpStandIn {
 public:
  using Responder = std::function<StandInAnswer(const RecordedRequest&)>;

  // Listens on 127.0.0.1, an ephemeral port, served by `threads` threads.
  explicit HttpStandIn(Responder responder, int threads = 1);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  unsigned short Port() const;
  std::string Url(const std::string& path) const;

  void SetResponder(Responder responder);
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
