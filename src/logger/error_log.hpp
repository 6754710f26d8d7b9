// Errors that are logged where they arise.
#pragma once

#include <string>
#include <utility>

#include "common/result.hpp"
#include "logger/logger.hpp"

namespace logger {

// Writes the values (as logger::Print forms them) to "error" and returns an
// error with the same text.
template <class... Args>
common::Error ErrorWithLog(const Args&... args) {
  std::string text = detail::Join(args...);
  Write("error", text);
  return common::Error(std::move(text));
}

template <class... Args>
common::Error ErrorWithLogf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  Write("error", text);
  return common::Error(std::move(text));
}

}  // namespace logger
