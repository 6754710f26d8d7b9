// HTTP POSTs over libcurl: many requests in flight together (HTTP/2
// multiplexed over TLS, parallel HTTP/1.1 connections over plain http),
// with retries of transient failures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tidepush {

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

struct HttpReply {
  bool transferred = false;  // a response arrived (status is valid)
  long status = 0;
  std::string body;
  std::string failure;  // why no response arrived (connection, time limit, local error)
  int attempts = 0;
};

// Retries of transient failures: HTTP 429, 500 and 503 and broken or failed
// connections. The delay before retry k (1, 2, 3) is the response's
// Retry-After when it gives one, else firstBackoff * 2^(k-1); no delay is
// longer than maxDelay, and no retry starts later than budget after the
// first attempt. Other failures are final at once.
struct RetryPolicy {
  int maxRetries = 3;
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxDelay{30000};
  std::chrono::milliseconds budget{60000};
};

struct TransferSettings {
  RetryPolicy retry;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds requestTimeout{30000};  // one attempt, connection included
  std::size_t maxResponseBytes = 1 << 20;
  std::size_t maxInFlight = 0;  // requests in flight at once; 0: all of them
  // PEM file of the CA certificates trusted for TLS instead of the system's
  // store (staging and tests); empty: the system's store.
  std::string caFile;
};

// The connections of a run: every PostAll given the same session draws on
// one connection cache, so the batches of a run (and the token requests to
// the same host) reuse one HTTP/2 connection, their streams multiplexed.
class TransferSession {
 public:
  TransferSession();
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;
  void* Multi() const { return multi_; }  // the CURLM handle; null when libcurl failed

 private:
  void* multi_ = nullptr;
};

// Builds the request of attempt number attempt (1 for the first) of item i;
// called again for each retry, so credentials can be renewed. An error ends
// that item with the error as its failure.
using PrepareRequest = std::function<common::Result<HttpRequest>(std::size_t i, int attempt)>;

// Performs count requests together on the session's connections and returns
// their replies in item order. Fails as a whole only when libcurl can't be
// set up.
common::Result<std::vector<HttpReply>> PostAll(TransferSession& session, std::size_t count,
                                               const PrepareRequest& prepare,
                                               const TransferSettings& settings);
// The same on connections of its own.
common::Result<std::vector<HttpReply>> PostAll(std::size_t count, const PrepareRequest& prepare,
                                               const TransferSettings& settings);

}  // namespace tidepush
