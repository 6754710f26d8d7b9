#include "integratedServer/allow_list.hpp"

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "logger/logger.hpp"

namespace integratedServer {

std::vector<std::string> GetArrayOfAllowHttpIPs(std::string_view value) {
  std::vector<std::string> list;
  bool loopback = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = value.find(',', pos);
    std::string piece(
        value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
    if (piece == config::kLoopbackHostName) {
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

std::vector<std::string> GetArrayOfAllowHttpIPs() {
  return GetArrayOfAllowHttpIPs(config::Get(config::key::kNodeAllowHosts));
}

}  // namespace integratedServer
