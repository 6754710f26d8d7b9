/*
 * Builds one message from the token file's data and a language's notification, and sends it to a
 * slice of the token list. The data's "type" member steers the delivery settings for both
 * platforms through AndroidPriority. GetFCMClient makes the client that PushFCM then uses for its
 * batches; after a batch, the tokens reported as unregistered are appended to the failed-token
 * file.
 */
#include "tidepush/push.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "tidepush/files.hpp"

namespace tidepush {

namespace {

// The array size must equal the number of names. A spare slot would hold an empty name, which
// equals what Member returns for a missing "type", and such messages would become high priority.
constexpr std::array<std::string_view, 11> kHighPriorityTypes = {"alarm_todo",
                                                                 "receive_dm",
                                                                 "alarm_event",
                                                                 "safety_mail",
                                                                 "back_workflow",
                                                                 "denial_workflow",
                                                                 "request_workflow",
                                                                 "denial_information",
                                                                 "request_information",
                                                                 "safety_notification",
                                                                 "denial_workflow_doc_integrate"};

std::string Member(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string AndroidPriority(const std::map<std::string, std::string>& data) {
  std::string type = Member(data, "type");
  bool high = std::find(kHighPriorityTypes.begin(), kHighPriorityTypes.end(), type) !=
              kHighPriorityTypes.end();
  return high ? "high" : "normal";
}

APNSConfig GetConfigiOS(const std::map<std::string, std::string>& data, std::time_t now) {
  APNSConfig config;
  // One day ahead, the same span as the Android default of "86400s": a now of 1700000000 gives
  // "1700086400".
  config.headers["apns-expiration"] = std::to_string(static_cast<long long>(now) + 86400);
  // Only normal messages carry this header; for high ones it is left out and APNs applies its own
  // default.
  if (AndroidPriority(data) == "normal") config.headers["apns-priority"] = "5";
  // APNs shows notifications with the same collapse id as one, so a newer one replaces the older
  // on the device.
  if (Member(data, "type") == "receive_tweet") config.headers["apns-collapse-id"] = "receive_tweet";
  config.sound = "default";
  return config;
}

common::Result<std::unique_ptr<FcmClient>> GetFCMClient(const common::json::Object& credential,
                                                        FcmClientSettings settings) {
  std::string json = common::json::Encode(credential);
  auto account = ParseServiceAccount(json);
  // Stands before the error check so that it also runs when the credential is rejected.
  std::fill(json.begin(), json.end(), '\0');
  if (!account) return account.error();
  // The bearer token and the signed assertion never go out in clear text.
  if (auto checked = CheckEndpoint(settings.endpoint, "TIDEPUSH_FCM_ENDPOINT"); !checked)
    return checked.error();
  if (auto checked = CheckEndpoint(account->tokenUri, "service-account credential: token_uri");
      !checked)
    return checked.error();
  return std::make_unique<FcmClient>(std::move(*account), std::move(settings));
}

common::Result<BatchResponse> PushFCM(FcmClient& client,
                                      const std::map<std::string, std::string>& data,
                                      const std::vector<std::string>& tokens, std::size_t offset,
                                      std::size_t batchSize,
                                      const std::map<std::string, std::string>& notification,
                                      const std::string& failedTokensPath) {
  MulticastMessage message;
  // Only a pointer is stored, so the caller's map must live until SendEach returns.
  message.data = &data;
  message.notification = {Member(notification, "title"), Member(notification, "body")};
  message.android.priority = AndroidPriority(data);
  message.apns = GetConfigiOS(data);

  // Clamping keeps the slice inside the list: with 1200 tokens, offset 1000 and batch size 500 the
  // end is 1200 and 200 tokens are sent. An offset of 1500 becomes 1200 and gives an empty batch.
  offset = std::min(offset, tokens.size());
  std::size_t end = std::min(tokens.size(), offset + batchSize);
  std::span<const std::string> batch(tokens.data() + offset, end - offset);

  auto result = client.SendEach(message, batch);
  if (!result) return result.error();
  if (result->failureCount == 0) return result;

  std::vector<std::string> unregistered;
  for (std::size_t i = 0; i < result->responses.size(); ++i) {
    const auto& response = result->responses[i];
    if (!response.success && response.errorCode == "UNREGISTERED") {
      // Responses come in token order, so response i belongs to the token at offset + i of the
      // full list.
      unregistered.push_back(tokens[offset + i]);
    }
  }
  // Without this check a batch whose failures have other causes would still open, and so create,
  // the failed-token file.
  if (!unregistered.empty()) {
    if (auto written = OutFailedTokens(failedTokensPath, unregistered); !written) {
      return written.error();
    }
  }
  return result;
}

}  // namespace tidepush
