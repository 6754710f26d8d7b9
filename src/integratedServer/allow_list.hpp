// The addresses admitted to the HTTP APIs for the product ("/api",
// "/gpt-content-send").
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace integratedServer {

// The host name that stands for the loopback addresses.
inline constexpr std::string_view kLoopbackHostName = "localhost";

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any
// other as it is. The listener takes its peers in this form, so that logs
// and the allow-list see one form of each IPv4 client.
boost::asio::ip::address UnmappedAddress(const boost::asio::ip::address& address);

// Splits `nodeAllowHosts` at every "," (pieces not trimmed). The loopback
// host name adds "127.0.0.1" and "::1" at the end; a piece that is not an IP
// address is logged as "%s is not valid IP address." to "info" and kept
// (it never matches).
std::vector<std::string> GetArrayOfAllowHttpIPs(std::string_view nodeAllowHosts);

// The list as addresses, for the routes behind it: a request is served
// only when its TCP peer (never a forwarding header) equals an entry,
// compared as IP addresses (an IPv4-mapped IPv6 peer as its IPv4 address).
// Entries that are not IP addresses never match.
class AllowList {
 public:
  explicit AllowList(const std::vector<std::string>& entries);
  bool Admits(const boost::asio::ip::address& address) const;

 private:
  std::vector<boost::asio::ip::address> addresses_;
};

}  // namespace integratedServer
