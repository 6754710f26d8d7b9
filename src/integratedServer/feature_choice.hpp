// Which feature a WebSocket session belongs to, from the subprotocols its
// upgrade request offers and the features' declarations (WebSocketService).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_message.hpp"
#include "integratedServer/feature.hpp"

namespace integratedServer {

// Whether an element of the first "Sec-WebSocket-Protocol" header, split at
// ",", is exactly `protocol` (no trimming, case-sensitive).
bool OffersProtocol(const common::http::Request& request, std::string_view protocol);

class FeatureChoice {
 public:
  explicit FeatureChoice(const FeatureList& features);

  // The first feature, in list order, whose protocol the request offers;
  // else the fallback; null when there is none.
  Feature* Choose(const common::http::Request& request) const;

 private:
  std::vector<std::pair<std::string, Feature*>> byProtocol_;
  Feature* fallback_ = nullptr;
};

}  // namespace integratedServer
