// OAuth2 access tokens for a service account (JWT-bearer grant, RFC 7523),
// cached and renewed before they expire.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "tidepush/credential.hpp"
#include "tidepush/curl_transfer.hpp"

namespace tidepush {

inline constexpr const char* kMessagingScope = "https://www.googleapis.com/auth/firebase.messaging";

// The claims of the assertion sent to the token endpoint, issued at iat
// (seconds since 1970) and valid for one hour.
std::string AssertionClaims(const ServiceAccount& account, long long iat);

// A token endpoint's successful answer: the access token and how long it
// lives ("expires_in", one hour when absent; kept within [0, one day]).
struct TokenAnswer {
  std::string token;
  std::chrono::seconds lifetime{3600};
};
inline constexpr std::chrono::seconds kMaxTokenLifetime{24 * 60 * 60};
common::Result<TokenAnswer> ParseTokenAnswer(std::string_view body);

class AccessTokenSource {
 public:
  // A token is renewed when less than renewBefore of its lifetime is left.
  // Requests go out on session's connections (connections of their own
  // when it is null).
  AccessTokenSource(ServiceAccount account, TransferSettings settings,
                    std::chrono::seconds renewBefore = std::chrono::seconds(60),
                    std::shared_ptr<TransferSession> session = nullptr);

  // The current access token, fetched from the credential's token_uri when
  // there is none or it is about to expire. The token's text never appears
  // in an error.
  common::Result<std::string> Token();

 private:
  common::Status Fetch();

  ServiceAccount account_;
  TransferSettings settings_;
  std::chrono::seconds renewBefore_;
  std::shared_ptr<TransferSession> session_;
  std::string token_;
  std::chrono::steady_clock::time_point expiresAt_{};
};

}  // namespace tidepush
