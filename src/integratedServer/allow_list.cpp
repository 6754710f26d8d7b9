#include "integratedServer/allow_list.hpp"

#include <boost/asio/ip/address.hpp>

#include "logger/logger.hpp"

namespace integratedServer {

boost::asio::ip::address UnmappedAddress(const boost::asio::ip::address& address) {
  // to_v6 throws for an IPv4 address, so is_v6 has to be tested first.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::vector<std::string> GetArrayOfAllowHttpIPs(std::string_view value) {
  std::vector<std::string> list;
  bool loopback = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = value.find(',', pos);
    // After a trailing comma pos equals value.size(), which substr accepts; the last piece is then
    // empty, logged and kept.
    std::string piece(
        value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
    if (piece == kLoopbackHostName) {
      loopback = true;
    } else {
      boost::system::error_code ec;
      boost::asio::ip::make_address(piece, ec);
      if (ec) logger::Printf("info", "{} is not valid IP address.", piece);
    }
    list.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (loopback) {
    list.emplace_back("127.0.0.1");
    list.emplace_back("::1");
  }
  return list;
}

AllowList::AllowList(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(entry, ec);
    if (!ec) addresses_.push_back(UnmappedAddress(address));
  }
}

bool AllowList::Admits(const boost::asio::ip::address& address) const {
  auto normal = UnmappedAddress(address);
  for (const auto& allowed : addresses_)
    if (allowed == normal) return true;
  return false;
}

}  // namespace integratedServer
