// What the web meeting's message handlers share: the registry, the ICE
// server list, the diagnostic action name, the webhook transport and the
// authentication deadlines.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "webmeeting/dataset/dataset.hpp"
#include "webmeeting/http/webhook.hpp"
#include "webmeeting/iceserverConfig/iceserver_config.hpp"

namespace webmeeting::websocketAPI {

struct Context {
  std::shared_ptr<dataset::Dataset> dataset;
  std::shared_ptr<const iceserverConfig::IceServerConfig> iceServers;
  std::string diagnosticAction;  // empty: no action is diagnostic
  http::Transport transport;
  // Serialises stopping an authentication timer with its firing, so that a
  // stopped timer never runs its action.
  std::shared_ptr<std::mutex> timerMutex = std::make_shared<std::mutex>();
};

}  // namespace webmeeting::websocketAPI
