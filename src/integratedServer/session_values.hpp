// Typed reads of a session's key/value store, with the error texts that
// clients and logs see for the JSON getters of mapper/.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "integratedServer/session.hpp"

namespace integratedServer {

// The text under `key`, stored as a string or as a JSON string.
inline common::Result<std::string> GetStringFromSession(std::string_view key,
                                                        const Session& session) {
  auto value = session.Get(std::string(key));
  if (!value) return common::Error(fmt::format("key [{}] is not present.", key));
  if (auto* text = std::get_if<std::string>(&*value)) return *text;
  if (auto* json = std::get_if<common::json::Value>(&*value); json && json->is_string())
    return std::string(json->get_string());
  return common::Error(fmt::format("key [{}] is not string.", key));
}

}  // namespace integratedServer
