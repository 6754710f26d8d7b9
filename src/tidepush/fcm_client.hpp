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
std::string MessageBody(const MulticastMessage& message, const std::string& token);

// The request body of a validate-only message to a topic:
// {"validate_only":true,"message":{"topic":...,"notification":{...}}}.
std::string ValidateOnlyBody(const std::string& topic);

// One token's result. errorCode is the service's messaging error code
// (google.firebase.fcm.v1.FcmError "errorCode"), empty when there is none.
struct SendResponse {
  bool success = false;
  bool answered = false;  // the service answered (status is valid)
  long status = 0;
  std::string messageId;
  std::string errorCode;
  std::string error;
};

// A failure of the transport or of the service rather than of the token: no
// answer, authentication (401, 403 other than SENDER_ID_MISMATCH), quota
// (429), unavailable or internal (5xx), or the codes that say so.
bool IsServiceFailure(const SendResponse& response);

// The name a failure is counted under: its messaging error code, else
// "HTTP_<status>", else "NO_RESPONSE".
std::string FailureKey(const SendResponse& response);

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
// set, else the public service; $TIDEPUSH_CA_FILE, a PEM file of the CA
// certificates trusted instead of the system's store (staging, tests);
// $TIDEPUSH_MAX_IN_FLIGHT (a diagnostic and benchmark knob) limits the sends
// of a batch in flight at once, default all.
FcmClientSettings SettingsFromEnvironment();

// An endpoint that bearer credentials may be sent to: https://, or plain
// http:// to a loopback address (127.0.0.0/8, [::1], localhost) such as a
// test stand-in. `what` names the setting in the error.
common::Status CheckEndpoint(const std::string& url, const std::string& what);

class FcmClient {
 public:
  FcmClient(ServiceAccount account, FcmClientSettings settings);

  // Sends the message to every token. The access token is checked (and
  // renewed when it is about to expire) once at the start and before each
  // retry. Fails as a whole when no request can go out (no access token,
  // libcurl unusable), and when no message was delivered and every failure
  // is of the transport or the service (IsServiceFailure): the batch is then
  // rejected with the first failure's text. Otherwise every token has its
  // result.
  common::Result<BatchResponse> SendEach(const MulticastMessage& message,
                                         std::span<const std::string> tokens);

  // An access token from the credential's token endpoint (or the cached
  // one); its text never appears in an error.
  common::Status Authorize();

  // Sends a message to `topic` with "validate_only": the service checks the
  // request (project, credential, message) and delivers nothing. A topic
  // needs no device token.
  SendResponse ValidateOnly(const std::string& topic);

 private:
  ServiceAccount account_;
  FcmClientSettings settings_;
  std::shared_ptr<TransferSession> session_;  // the run's connections
  AccessTokenSource tokens_;
  std::string sendUrl_;
};

// Reads a token's result from the service's answer.
SendResponse ReadSendResponse(const HttpReply& reply);

}  // namespace tidepush
