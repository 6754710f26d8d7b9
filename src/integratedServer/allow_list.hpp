// The addresses admitted to the web meeting HTTP API.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace integratedServer {

// Splits `nodeAllowHosts` at every "," (pieces not trimmed). The loopback
// host name adds "127.0.0.1" and "::1" at the end; a piece that is not an IP
// address is logged as "%s is not valid IP address." to "info" and kept
// (it never matches).
std::vector<std::string> GetArrayOfAllowHttpIPs(std::string_view nodeAllowHosts);

// The list for the value in the configuration store.
std::vector<std::string> GetArrayOfAllowHttpIPs();

}  // namespace integratedServer
