// Sending one batch of a language's tokens: priorities and APNs headers by
// the notification's "type", unregistered tokens into the failed-token file.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tidepush/fcm_client.hpp"

namespace tidepush {

// "high" for the notification types that must wake the device, else "normal".
std::string AndroidPriority(const std::map<std::string, std::string>& data);

// APNs headers and payload for a batch prepared at Unix time now:
// "apns-expiration" now + 86400, "apns-priority" "5" for normal priority,
// "apns-collapse-id" "receive_tweet" for that type; "aps" sound "default".
APNSConfig GetConfigiOS(const std::map<std::string, std::string>& data,
                        std::time_t now = std::time(nullptr));

// Creates the messaging client from the service-account credential object.
common::Result<std::unique_ptr<FcmClient>> GetFCMClient(const common::json::Object& credential,
                                                        FcmClientSettings settings);

// Sends tokens[offset, offset + batchSize) and appends the ones the service
// reports as "UNREGISTERED" to the failed-token file, in token order.
common::Result<BatchResponse> PushFCM(FcmClient& client,
                                      const std::map<std::string, std::string>& data,
                                      const std::vector<std::string>& tokens, std::size_t offset,
                                      std::size_t batchSize,
                                      const std::map<std::string, std::string>& notification,
                                      const std::string& failedTokensPath);

}  // namespace tidepush
