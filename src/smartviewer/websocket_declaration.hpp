// Which WebSocket sessions are the smart viewer's, in a header of its own:
// test servers give the declaration to stand-ins without building the
// feature.
#pragma once

#include "integratedServer/feature.hpp"

namespace smartviewer {

// Every session that offers no other feature's protocol; the upgrade path
// "/svwr". (Feature::WebSocket adds the authentication deadline.)
inline integratedServer::WebSocketService WebSocketDeclaration() {
  integratedServer::WebSocketService service;
  service.name = "smartviewer";
  service.routes = {{.path = "/svwr", .subprotocol = {}}};
  service.fallback = true;
  return service;
}

}  // namespace smartviewer
