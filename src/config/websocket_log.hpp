// The detailed WebSocket log, written only while the configuration asks
// for it (AllWebSocketLog "on").
#pragma once

#include <utility>

#include "config/config.hpp"
#include "logger/logger.hpp"

namespace config {

// True when AllWebSocketLog is exactly "on".
inline bool DetailedWebSocketLog() {
  return Get(key::kAllWebSocketLog) == "on";
}

// Writes "[v1 v2 ...]" to "ws" when the detailed WebSocket log is on.
template <class... Args>
void OutputWebSocketLog(const Args&... args) {
  if (!DetailedWebSocketLog()) return;
  logger::Write("ws", logger::detail::List(args...));
}

template <class... Args>
void OutputWebSocketLogf(fmt::format_string<Args...> format, Args&&... args) {
  if (!DetailedWebSocketLog()) return;
  logger::Printf("ws", format, std::forward<Args>(args)...);
}

}  // namespace config
