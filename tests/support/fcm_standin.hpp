// A loopback stand-in for Google's OAuth2 token endpoint and the FCM HTTP v1
// send endpoint, in one small server: plain HTTP/1.1, or HTTP/2 over TLS as
// the real services speak it (h2_tls_server.hpp, the test certificates of
// slow_server.hpp). It checks and records what it
// receives: the JWT-bearer grant (claims, RS256 signature against the test
// key) and every send (path, bearer token, message body).
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace support {

struct TokenRequest {
  std::string contentType;
  std::string grantType;
  bool jwtWellFormed = false;
  bool signatureValid = false;
  common::json::Object header;
  common::json::Object claims;
  long long receivedAt = 0;  // Unix seconds
};

struct SendRecord {
  std::string method;
  std::string target;
  std::string authorization;
  std::string contentType;
  std::string body;
  bool bodyValid = false;
  common::json::Object message;  // the body's "message" member
  std::string token;             // message.token
  int attempt = 0;               // 1 for the first request for this token
  int connection = 0;            // HTTP/2: the connection (1, 2, ...) and stream
  std::int32_t streamId = 0;
  long long receivedAt = 0;  // Unix seconds
  std::chrono::steady_clock::time_point at;
};

struct StandInReply {
  int status = 200;
  std::string body;  // empty: {"name":"projects/<id>/messages/<n>"} for 200
  std::vector<std::pair<std::string, std::string>> headers;
  bool dropConnection = false;         // close without answering
  std::chrono::milliseconds delay{0};  // answer after this long
};

// A failed send as the service answers it, with an FcmError errorCode
// (none when errorCode is empty).
StandInReply FcmErrorReply(int status, const std::string& statusText, const std::string& errorCode);

class FcmStandIn {
 public:
  using SendBehaviour = std::function<StandInReply(const SendRecord&)>;

  enum class Transport { kHttp1, kTlsHttp2 };
  // verifyKey checks the signature of every token request. With kTlsHttp2
  // the stand-in presents the test server certificate for 127.0.0.1,
  // issued by support::Certificates().caFile; dropConnection resets the
  // stream, and PeakConcurrentSends stays 0 (see PeakOpenStreams).
  explicit FcmStandIn(EVP_PKEY* verifyKey, Transport transport = Transport::kHttp1);
  ~FcmStandIn();
  FcmStandIn(const FcmStandIn&) = delete;
  FcmStandIn& operator=(const FcmStandIn&) = delete;

  std::string BaseUrl() const;   // http(s)://127.0.0.1:<port>
  std::string TokenUri() const;  // BaseUrl() + "/token"

  // expires_in of issued access tokens (default 3600).
  void SetTokenLifetime(int seconds);
  // Token requests from the nth (1-based) on are answered 400 invalid_grant.
  void RejectTokenRequestsFrom(int n);
  void SetSendBehaviour(SendBehaviour behaviour);

  std::vector<TokenRequest> TokenRequests() const;
  std::vector<std::string> IssuedTokens() const;
  std::vector<SendRecord> Sends() const;
  int PeakConcurrentSends() const;
  int ConnectionsAccepted() const;
  // HTTP/2: the most streams open at once on one connection, and the ALPN
  // protocol of each connection.
  int PeakOpenStreams() const;
  std::vector<std::string> AlpnProtocols() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
