// tidewire's three features as test slots: a test puts its own feature (a
// recording one, or a real feature with shortened durations) into a slot,
// and the server sees it with that slot's declaration, the one the real
// feature makes (its WebSocketDeclaration), and the authentication deadline
// of the feature put in. An empty slot gets a feature that does nothing.
//
//   testsupport::FeatureSlots slots{webMeeting, gpt, viewer};
//   integratedServer::FeatureList list = slots.List();
#pragma once

#include <memory>

#include "integratedServer/feature.hpp"

namespace testsupport {

struct FeatureSlots {
  std::shared_ptr<integratedServer::Feature> webMeeting;
  std::shared_ptr<integratedServer::Feature> gptCollaboration;
  std::shared_ptr<integratedServer::Feature> smartViewer;

  // In tidewire's order: web meeting, GPT collaboration, smart viewer.
  integratedServer::FeatureList List() const;
};

}  // namespace testsupport
