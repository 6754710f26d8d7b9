// Which WebSocket sessions are GPT collaboration's, in a header of its own:
// test servers give the declaration to stand-ins without building the
// feature.
#pragma once

#include "integratedServer/feature.hpp"

namespace gptcollaboration {

// Sessions that offer "gpt-collaboration-protocol"; the upgrade path
// "/gpt-collaboration", access-logged when the connection ends.
// (Feature::WebSocket adds the authentication deadline.)
inline integratedServer::WebSocketService WebSocketDeclaration() {
  integratedServer::WebSocketService service;
  service.name = "gptcollaboration";
  service.routes = {{.path = "/gpt-collaboration",
                     .subprotocol = "gpt-collaboration-protocol",
                     .accessLog = true}};
  service.offeredProtocol = "gpt-collaboration-protocol";
  return service;
}

}  // namespace gptcollaboration
