// Logging shortcuts used by every feature.
#pragma once

#include "common/result.hpp"
#include "config/config.hpp"
#include "logger/logger.hpp"

namespace common {

// Writes the values (as logger::Print forms them) to "error" and returns an
// error with the same text.
template <class... Args>
Error ErrorWithLog(const Args&... args) {
  std::string text = logger::detail::Join(args...);
  logger::Write("error", text);
  return Error(std::move(text));
}

template <class... Args>
Error ErrorWithLogf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  logger::Write("error", text);
  return Error(std::move(text));
}

// True when AllWebSocketLog is exactly "on".
inline bool DetailedWebSocketLog() { return config::Get(config::key::kAllWebSocketLog) == "on"; }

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

}  // namespace common
