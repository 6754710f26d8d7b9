/*
 * Runs the server, handing it a callback that saves a port into rserverURL in the configuration
 * file when write-back is enabled.
 */
#include "execution/serve.hpp"

#include "config/config.hpp"
#include "integratedServer/ports.hpp"

namespace execution {

common::Status Serve(integratedServer::IntegratedServer& server, const PortWriteBack& writeBack) {
  auto writePort = [&](long long port) -> common::Status {
    if (!writeBack.enabled) return common::Ok();
    // Changes the file only; rserverURL in the store keeps its value.
    common::Status written =
        config::Config::Write(writeBack.configPath, "=", config::key::kRserverURL,
                              integratedServer::URLWithPort(writeBack.rserverURL, port));
    // The code of the failed write is kept, so the cause can still be told apart under the new
    // text.
    if (!written)
      return common::Error(
          "configuration file update error during automatic port assignment.\nerror: " +
              written.error().text,
          written.error().code);
    return common::Ok();
  };
  return server.Run(writePort);
}

}  // namespace execution
