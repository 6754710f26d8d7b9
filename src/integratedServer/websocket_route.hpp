// A path that accepts WebSocket upgrades, as a feature declares it.
#pragma once

#include <string>

namespace integratedServer {

struct WebSocketRoute {
  std::string path;  // GET only
  // The answer's "Sec-WebSocket-Protocol", whatever the client offered;
  // empty: no such header.
  std::string subprotocol;
  // True: one access-log record when the connection ends (status 200, the
  // connection's lifetime). False: no request to this path is ever
  // access-logged, upgrade or not.
  bool accessLog = false;
};

}  // namespace integratedServer
