// The detailed WebSocket log switch as the settings give it.
#pragma once

#include "config/config.hpp"

namespace config {

// True when AllWebSocketLog is exactly "on".
inline bool DetailedWebSocketLog(const Config& settings) {
  return settings.Get(key::kAllWebSocketLog) == "on";
}

}  // namespace config
