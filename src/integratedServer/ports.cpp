/*
 * Turns the port settings into an inclusive range to try, rewrites a URL for the chosen port and
 * recognises the one bind failure that means the port is taken. The functions keep no state; bad
 * settings come back as errors, not exceptions.
 */
#include "integratedServer/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>

#include "common/text.hpp"

namespace integratedServer {

// nodePort wins outright and PortRange is then not even parsed: "80" gives {80, 80}, as the floor
// of 1024 applies to PortRange alone. With both empty the defaults give 3001 to 3001.
common::Result<PortRange> GetPortRange(std::string_view nodePort, std::string_view portRange) {
  if (!nodePort.empty()) {
    auto port = common::ParseInteger(nodePort);
    if (!port)
      return common::Error(
          fmt::format("nodePort [{}] in rserver.conf is not a port number", nodePort));
    return PortRange{*port, *port};
  }
  if (portRange.empty()) return PortRange{};

  std::size_t comma = portRange.find(',');
  // Exactly one comma is accepted, so "3001" and "3001,3002,3003" both fail.
  if (comma == std::string_view::npos || portRange.find(',', comma + 1) != std::string_view::npos)
    return common::Error(
        "the port range specification is wrong. PortRange=(start port), (end port)");
  auto first = common::ParseInteger(common::Trim(portRange.substr(0, comma)));
  auto last = common::ParseInteger(common::Trim(portRange.substr(comma + 1)));
  if (!first || !last)
    return common::Error("the port range specification is wrong. Specify an integer");
  long long a = *first, b = *last;
  if (a < 1024 || b < 1024)
    return common::Error(
        "the port range specification is wrong. Well-known ports(0-1023) and negative values "
        "cannot be specified");
  // The order of the two ends doesn't matter: "4000, 3500" becomes {3500, 4000}.
  PortRange range{std::min(a, b), std::max(a, b)};
  // The limit is on the difference, so 3000 to 4000 passes with 1001 ports and 3000 to 4001 fails.
  if (range.last - range.first > kMaxPortRangeSpan)
    return common::Error(fmt::format(
        "the port range specification is wrong. Port ranges above {} cannot be specified",
        kMaxPortRangeSpan));
  return range;
}

std::string URLWithPort(std::string_view rserverURL, long long port) {
  std::size_t colon = rserverURL.rfind(':');
  std::string_view head =
      colon == std::string_view::npos ? rserverURL : rserverURL.substr(0, colon);
  return fmt::format("{}:{}", head, port);
}

bool IsErrorAddressAlreadyInUse(const common::Error& error) {
  // On Windows the system's code is WSAEADDRINUSE (Asio's address_in_use),
  // which the standard library may not take for address_in_use.
  return error.code == std::errc::address_in_use ||
         (error.code && error.code.value() == EADDRINUSE &&
          (error.code.category() == std::system_category() ||
           error.code.category() == std::generic_category())) ||
         (error.code && error.code.value() == boost::asio::error::address_in_use &&
          error.code.category() == std::system_category());
}

}  // namespace integratedServer
