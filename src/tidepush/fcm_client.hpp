// The Firebase Cloud Messaging client: one HTTP v1 send request per token,
// all tokens of a call in flight together, authorised with the service
// account's OAuth2 access token.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tidepush/access_token.hpp"
#include "tidepush/credential.hpp"
#include "tidepush/curl_transfer.hpp"

namespace tidepush {

inline constexpr const char* kDefaultFcmEndpoint = "https://fcm.googleapis.com";

struct Notification {
  std::string title;
  std::string body;
};

struct AndroidConfig {
  std::string ttl = "86400s";
  std::string priority;  // "high" or "normal"
};

struct APNSConfig {
  std::map<std::string, std::string> headers;
  std::string sound = "default";  // payload: {"aps":{"sound":...}}
};

// The members shared by every message of one call; only the token differs.
struct MulticastMessage {
  const std::map<std::string, std::string>* data = nullptr;
  Notification notification;
  AndroidConfig android;
  APNSConfig apns;
};

// The request body {"message":{...}} for one token.
std::string messageBody(const MulticastMessage& message, const std::string& token);

// One token's result. errorCode is the service's messaging error code
// (google.firebase.fcm.v1.FcmError "errorCode"), empty when there is none.
struct SendResponse {
  bool success = false;
  std::string messageId;
  std::string errorCode;
  std::string error;
};

struct BatchResponse {
  int successCount = 0;
  int failureCount = 0;
  std::vector<SendResponse> responses;  // in token order
};

struct FcmClientSettings {
  std::string endpoint = kDefaultFcmEndpoint;  // scheme://host[:port], no path
  TransferSettings transfer;
  std::chrono::seconds renewTokenBefore{60};
};

// The settings of this deployment: endpoint from $TIDEPUSH_FCM_ENDPOINT when
// set, else the public service; $TIDEPUSH_MAX_IN_FLIGHT (a diagnostic and
// benchmark knob) limits the sends of a batch in flight at once, default all.
FcmClientSettings settingsFromEnvironment();

class FcmClient {
 public:
  FcmClient(ServiceAccount account, FcmClientSettings settings);

  // Sends the message to every token. The access token is checked (and
  // renewed when it is about to expire) once at the start and before each
  // retry. Fails as a whole only when no request can go out (no access
  // token, libcurl unusable); otherwise every token has its result.
  common::Result<BatchResponse> SendEach(const MulticastMessage& message,
                                         std::span<const std::string> tokens);

  const std::string& projectId() const { return account_.projectId; }

 private:
  ServiceAccount account_;
  FcmClientSettings settings_;
  AccessTokenSource tokens_;
  std::string sendUrl_;
};

// Reads a token's result from the service's answer.
SendResponse readSendResponse(const HttpReply& reply);

}  // namespace tidepush
