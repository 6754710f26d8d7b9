/*
 * Renders a fixed list of settings as an aligned text block and logs it to "info" after a start
 * message. Init calls LoggingOfConfiguration once the store is filled and the loggers are created.
 */
#include <fmt/format.h>

#include <array>

#include "config/config.hpp"
#include "logger/logger.hpp"

namespace config {

std::string Summary(const Config& c) {
  static constexpr std::array<std::string_view, 18> kKeys = {
      key::kRserverURL,
      key::kNodePort,
      key::kNodeAllowHosts,
      key::kNodeSSLCert,
      key::kNodeSSLCa,
      key::kNodeSSLKey,
      key::kNodeBasicUser,
      key::kNodeBasicPassword,
      key::kNodeNTLMUser,
      key::kNodeNTLMPassword,
      key::kNodeWebhookURL,
      key::kSvwrCGIURL,
      key::kGptHTTPTimeout,
      key::kGptHTTPMaxConnection,
      key::kGptProxyServerName,
      key::kGptProxyServerPort,
      key::kGptProxyServerAuthUser,
      key::kGptProxyServerAuthPassword,
  };
  // A password key added to kKeys must be added here too, or its value is logged as it stands.
  auto isPassword = [](std::string_view k) {
    return k == key::kNodeBasicPassword || k == key::kNodeNTLMPassword ||
           k == key::kGptProxyServerAuthPassword;
  };
  std::string out = "\n---------------- Configuration ----------------\n";
  for (std::string_view k : kKeys) {
    const std::string& value = c.Get(k);
    std::string_view shown = value;
    // An empty password stays empty, so the log shows whether one is set; the fixed eight
    // asterisks hide its length.
    if (isPassword(k)) shown = value.empty() ? "" : "********";
    // 26 is the length of gptProxyServerAuthPassword, the longest key in the list, so the colons
    // line up.
    fmt::format_to(std::back_inserter(out), "  {:>26}: {}\n", k, shown);
  }
  out += std::string(47, '-');
  out += "\n\t";
  return out;
}

void LoggingOfConfiguration() {
  logger::Print("info", "Starting server.");
  logger::Print("info", Summary(Store()));
}

}  // namespace config
