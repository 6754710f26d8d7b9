// Which feature a WebSocket session belongs to, from the subprotocols its
// upgrade request offers and the features' declarations (WebSocketService).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/feature.hpp"
#include "integratedServer/server_metrics.hpp"

namespace integratedServer {

// Whether an element of the first "Sec-WebSocket-Protocol" header, split at
// ",", is exactly `protocol` (no trimming, case-sensitive).
bool OffersProtocol(const common::http::Request& request, std::string_view protocol);

// A feature as its sessions are bound to it: the feature, and what its
// declaration asks of every session.
struct SessionFeature {
  Feature* feature = nullptr;
  std::chrono::steady_clock::duration authDeadline{};
  std::string authTimeoutMessage;
  const SessionMetrics* metrics = nullptr;  // of the feature's name
};

class FeatureChoice {
 public:
  explicit FeatureChoice(const FeatureList& features);

  // The first feature, in list order, whose protocol the request offers;
  // else the fallback; null when there is none.
  const SessionFeature* Choose(const common::http::Request& request) const;

 private:
  std::vector<SessionFeature> features_;  // in list order
  std::vector<std::pair<std::string, const SessionFeature*>> byProtocol_;
  const SessionFeature* fallback_ = nullptr;
};

}  // namespace integratedServer
