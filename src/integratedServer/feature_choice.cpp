#include "integratedServer/feature_choice.hpp"

namespace integratedServer {

bool OffersProtocol(const common::http::Request& request, std::string_view protocol) {
  auto offer = request.headers.Find("Sec-WebSocket-Protocol");
  if (!offer) return false;
  std::string_view rest = *offer;
  while (true) {
    std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == protocol) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace integratedServer
