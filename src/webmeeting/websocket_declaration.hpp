// Which WebSocket sessions are the web meeting's, in a header of its own:
// test servers give the declaration to stand-ins without building the
// feature.
#pragma once

#include "integratedServer/feature.hpp"

namespace webmeeting {

// Sessions that offer "echo-protocol"; the upgrade path "/signaling".
// (Feature::WebSocket adds the authentication deadline.)
inline integratedServer::WebSocketService WebSocketDeclaration() {
  integratedServer::WebSocketService service;
  service.name = "webmeeting";
  service.routes = {{.path = "/signaling", .subprotocol = "echo-protocol"}};
  service.offeredProtocol = "echo-protocol";
  return service;
}

}  // namespace webmeeting
