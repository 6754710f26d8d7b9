// The choice of the listening port: nodePort, PortRange or 3001, and the
// rserverURL written back for an automatically chosen port.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace integratedServer {

inline constexpr int kDefaultPort = 3001;
inline constexpr int kMaxPortRangeSpan = 1000;

struct PortRange {
  long long first = kDefaultPort;
  long long last = kDefaultPort;
  bool operator==(const PortRange&) const = default;
};

// The ports to try, from `nodePort` and `PortRange` as they stand in the
// configuration file.
common::Result<PortRange> GetPortRange(std::string_view nodePort, std::string_view portRange);

// `rserverURL` up to its last ":" (the whole value without one), then ":"
// and the port.
std::string URLWithPort(std::string_view rserverURL, long long port);

// True when the failure is that the address is already in use.
bool IsErrorAddressAlreadyInUse(const common::Error& error);

}  // namespace integratedServer
