/*
 * Reads each feature's declaration once, at construction, and then picks a feature for each
 * upgrade request by its offered subprotocols. Choose returns pointers into features_, and these
 * hold raw Feature pointers, so both this object and the features must outlive the sessions that
 * use them.
 */
#include "integratedServer/feature_choice.hpp"

namespace integratedServer {

bool OffersProtocol(const common::http::Request& request, std::string_view protocol) {
  auto offer = request.headers.Find("Sec-WebSocket-Protocol");
  if (!offer) return false;
  std::string_view rest = *offer;
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole rest. "a, b" yields "a" and " b", so "b" is
    // not matched.
    if (rest.substr(0, comma) == protocol) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

FeatureChoice::FeatureChoice(const FeatureList& features) {
  features_.reserve(features.size());  // the pointers below stay valid
  for (const auto& feature : features) {
    WebSocketService service = feature->WebSocket();
    const SessionFeature& bound = features_.emplace_back(
        SessionFeature{feature.get(), service.authDeadline, std::move(service.authTimeoutMessage),
                       &SessionMetrics::Of(service.name.empty() ? "unnamed" : service.name)});
    if (!service.offeredProtocol.empty())
      byProtocol_.emplace_back(std::move(service.offeredProtocol), &bound);
    // The first feature marked as fallback wins; later ones are ignored.
    if (service.fallback && !fallback_) fallback_ = &bound;
  }
}

const SessionFeature* FeatureChoice::Choose(const common::http::Request& request) const {
  for (const auto& [protocol, feature] : byProtocol_)
    if (OffersProtocol(request, protocol)) return feature;
  return fallback_;
}

}  // namespace integratedServer
