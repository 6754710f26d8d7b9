// Which feature a WebSocket session belongs to, from the first
// "Sec-WebSocket-Protocol" header of its upgrade request: the elements
// between commas, compared exactly (no trimming, case-sensitive).
#pragma once

#include <string_view>

#include "common/http_message.hpp"

namespace integratedServer {

inline constexpr std::string_view kWebMeetingProtocol = "echo-protocol";
inline constexpr std::string_view kGPTCollaborationProtocol = "gpt-collaboration-protocol";

enum class FeatureKind { kWebMeeting, kGPTCollaboration, kSmartViewer };

bool OffersProtocol(const common::http::Request& request, std::string_view protocol);
inline bool isWebMeeting(const common::http::Request& request) {
  return OffersProtocol(request, kWebMeetingProtocol);
}
inline bool isGPTCollaboration(const common::http::Request& request) {
  return OffersProtocol(request, kGPTCollaborationProtocol);
}
inline FeatureKind ChooseFeature(const common::http::Request& request) {
  if (isWebMeeting(request)) return FeatureKind::kWebMeeting;
  if (isGPTCollaboration(request)) return FeatureKind::kGPTCollaboration;
  return FeatureKind::kSmartViewer;
}

}  // namespace integratedServer
