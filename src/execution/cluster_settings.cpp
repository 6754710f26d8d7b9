/*
 * Turns nodeRedisURL into node options with three outcomes: an empty value gives an empty
 * optional, a URL that parses gives options holding its address, and one that doesn't gives an
 * error.
 */
#include "execution/cluster_settings.hpp"

#include <fmt/format.h>

#include "logger/error_log.hpp"

namespace execution {

namespace key = config::key;

common::Result<std::optional<cluster::NodeOptions>> ClusterFromConfig(
    const config::Config& settings) {
  const std::string& value = settings.Get(key::kNodeRedisURL);
  if (value.empty()) return std::optional<cluster::NodeOptions>();
  auto address = cluster::redis::ParseUrl(value);
  if (!address) {
    // The reason only: the value may hold a password.
    common::Error error(fmt::format("{} in rserver.conf is invalid value", key::kNodeRedisURL));
    // The parser's reason goes to the log only; the caller gets the text without it.
    logger::ErrorWithLogf("{}. {}", error.text, address.error().text);
    return error;
  }
  cluster::NodeOptions options;
  options.address = std::move(*address);
  return std::optional<cluster::NodeOptions>(std::move(options));
}

}  // namespace execution
